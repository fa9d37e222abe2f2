// A small blocking HTTP/1.1 client for tests, over plain sockets so that
// tests can also send bytes no well-behaved client would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

struct Response {
  int status = 0;  // 0: the connection closed without an answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Chunked transfer: the body is the chunks joined; `complete` once the
  // last (empty) chunk arrived.
  bool chunked = false;
  bool complete = true;
  int chunks = 0;

  // First header of that name (letter case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Connection {
 public:
  // To 127.0.0.1:`port`, from `source` (another loopback address such as
  // "127.0.0.2", so that a test can be several clients) when not empty.
  explicit Connection(int port, const std::string& source = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  void SendRaw(std::string_view bytes);
  // Closes the sending side: the server sees the end of the stream.
  void ShutdownWrite();
  // Reads one answer; status 0 if the server closed the connection first.
  Response Read(bool head_request = false);
  // True once the server has closed its side (waits up to `ms`).
  bool ClosedByPeer(int ms = 2000);
  // From now on reads take at most `bytes` at a time and pause `pause_ms`
  // after each: a slow but steady reader.
  void Throttle(std::size_t bytes, int pause_ms) {
    read_step_ = bytes;
    read_pause_ms_ = pause_ms;
  }

 private:
  bool Fill(int timeout_ms);
  void ReadChunked(Response& r);
  int fd_ = -1;
  std::string buffer_;
  std::size_t read_step_ = 65536;
  int read_pause_ms_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string authorization;  // sent when not empty
};

inline Request MakeRequest(std::string method, std::string target, std::string body = "",
                           std::string authorization = "") {
  Request q;
  q.method = std::move(method);
  q.target = std::move(target);
  q.body = std::move(body);
  q.authorization = std::move(authorization);
  return q;
}

// Sends one request on a fresh connection and reads its answer.
Response Send(int port, const Request& request);
// The same from the loopback address `source`.
Response SendFrom(const std::string& source, int port, const Request& request);
std::string Serialize(const Request& request);

}  // namespace e2e
