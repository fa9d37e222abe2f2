// One accepted connection: reads requests, hands route chains to the
// workers, writes the answers in order.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <unordered_set>

#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/http_metrics.hpp"

namespace http {

class Session;

// What all sessions of one server share. Touched only on the I/O thread,
// except `in_flight`, which workers never touch either (it is counted on
// the I/O thread around each hand-off).
struct ServerState {
  const Router& router;
  ServerOptions options;
  boost::asio::thread_pool& workers;
  metrics::HttpMetrics& metrics;  // safe from any thread
  bool stopping = false;
  int in_flight = 0;
  std::unordered_set<Session*> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, ServerState& state);
  ~Session();
  void Start();
  // Closes the connection unless a request is being served on it.
  void CloseIfIdle();

 private:
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void OnBody(boost::beast::error_code ec);
  void OnReadError(boost::beast::error_code ec);
  void Serve(BeastRequest req);
  void Write(Answer answer, bool keep_alive, bool head);
  void WriteThenClose(int status, std::string_view text);
  void Close();

  boost::asio::ip::tcp::socket socket_;
  ServerState& state_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<void> pending_;  // keeps the message being written alive
  std::string client_address_;
  bool busy_ = false;
};

}  // namespace http
