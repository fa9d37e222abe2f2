// One accepted connection: reads requests, hands route chains to the
// workers, writes the answers in order.
//
// Every wait on the client is bounded by one timer: the header of the first
// request from the connection's start, a later header from its first byte,
// an idle keep-alive connection between requests, a body and an answer by
// their progress. While idle, a connection waits for readability with no
// buffer of its own, so thousands of idle connections stay cheap.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/streamed_answer.hpp"
#include "http/websocket_session.hpp"
#include "metrics/http_metrics.hpp"

namespace http {

class Session;

// What all sessions of one server share. Touched only on the I/O thread,
// except the two counters, which workers update as they take up and finish
// a request.
struct ServerState {
  ServerState(const Router& r, const ServerOptions& o, metrics::HttpMetrics& m)
      : router(r), options(o), metrics(m), stream_budget(o.stream_buffer_bytes) {}

  const Router& router;
  ServerOptions options;
  boost::asio::thread_pool* workers = nullptr;       // for quick routes and streamed answers
  boost::asio::thread_pool* slow_workers = nullptr;  // for slow routes
  metrics::HttpMetrics& metrics;                     // safe from any thread
  bool stopping = false;
  // Requests handed to the worker pool whose answer has not yet come back to
  // the I/O thread (queued, running, or on their way back). Changed only on
  // the I/O thread; the stop waits for it to fall to 0, or for its deadline
  // when an answer could not be handed back.
  int in_flight = 0;
  std::atomic<std::size_t> queued{0};  // handed to workers, not yet taken up
  std::atomic<int> running{0};         // being run by a worker now
  std::unordered_set<Session*> sessions;
  LiveConnections live_sessions;  // closed with 1001 as the server stops
  // Connections handed over to the live feed. Each holds its place against
  // the connection cap until it ends. Changed only on the I/O thread.
  std::size_t live_connections = 0;
  std::function<void()> session_ended;  // called as each connection goes away
  StreamBudget stream_budget;           // bytes held by streamed answers

  std::size_t OpenConnections() const { return sessions.size() + live_connections; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, ServerState& state);
  ~Session();
  void Start();
  // Closes the connection unless a request is being served on it.
  void CloseIfIdle();

 private:
  enum class Phase { kIdle, kHeader, kBody, kServing, kWriting, kLinger };
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  using Clock = std::chrono::steady_clock;

  // Sets the deadline of the current phase; Disarm clears it. The timer only
  // waits for the deadline and looks again when it passes.
  void Arm(Phase phase, std::chrono::milliseconds timeout);
  void Disarm();
  void WaitForDeadline();
  void StopTimer();
  void OnTimeout();
  void OnReadFailure(boost::beast::error_code ec);

  // From a trusted proxy: reads a PROXY header, if the connection starts
  // with one, and takes the client's address from it; then ReadHeader.
  void ReadProxyHeader();
  // The client of a request: the peer, or whom trusted proxies forwarded for.
  std::string ClientOf(const Request& request) const;
  void ReadHeader();
  void WaitReadable();
  void ReadHeaderBytes();
  void ProcessHeader();
  void ParseHeader();
  void StartBody();
  void ReadBody();
  void OnBody(boost::beast::error_code ec);
  void OnReadError(boost::beast::error_code ec);

  void Serve(BeastRequest req);
  void Finish(std::optional<Answer> answer, bool keep_alive, bool head);
  // Writes one answer; every answer of the connection goes through here.
  void Write(Answer answer, bool keep_alive, bool head);
  void WriteSome();
  void OnWritten(boost::beast::error_code ec);
  // Answers with a plain-text status and closes.
  void Refuse(int status, std::string_view text);
  // Stops sending, then reads and drops what the client still sends for a
  // moment, so that it sees the answer before the connection resets.
  void Linger();
  void Close();

  boost::asio::ip::tcp::socket socket_;
  ServerState& state_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<HeaderScan> scan_;
  std::optional<RequestParser> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> interim_;
  std::optional<Response> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
      serializer_;
  std::unique_ptr<std::array<char, 4096>> drain_;
  std::string client_address_;
  boost::asio::ip::address peer_;  // the client by the connection or its PROXY header
  Phase phase_ = Phase::kHeader;
  Clock::time_point deadline_ = Clock::time_point::max();
  unsigned arm_ = 0;  // bumped on every new wait; a stale expiry is ignored
  bool timer_waiting_ = false;
  bool timed_out_ = false;
  bool first_request_ = true;
  bool close_after_write_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace http
