// The HTTP/1.1 server.
//
// One I/O thread accepts connections and reads and writes them
// asynchronously, with no limit on their number; keep-alive and pipelined
// requests are served in order on each connection. Route chains (which may
// wait on the database) run on a fixed pool of worker threads, never on the
// I/O thread. Malformed requests get 400 from this layer, a header block over
// the limit 431, a body over the limit 413; a chain that throws has its
// connection closed without an answer and the fault logged.
//
// On SIGINT or SIGTERM the server calls `on_drain` at once, keeps serving
// for `drain_delay` (so that a load balancer sees the process is no longer
// ready and stops sending it requests), then stops accepting, lets the
// requests in flight finish (bounded by the drain time-out) and returns from
// Run(). A second signal during the delay cuts it short.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "http/router.hpp"
#include "metrics/http_metrics.hpp"

namespace http {

struct ServerOptions {
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 16 << 20;
  unsigned workers = 8;
  std::chrono::milliseconds drain_timeout{10000};
  std::chrono::milliseconds drain_delay{0};
  std::function<void()> on_drain;  // runs on the I/O thread
  // Where requests and connections are counted; the server keeps counts of
  // its own that nobody reads when this is null.
  metrics::HttpMetrics* metrics = nullptr;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on all interfaces. The error text names the address and the
  // platform's reason, e.g. "listen tcp :8080: bind: Address already in use".
  common::Status Listen(long long port);
  // Serves until stopped by a signal or Stop(); returns once drained.
  void Run();
  // Begins the orderly stop; safe from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
