// The HTTP/1.1 server.
//
// One I/O thread accepts connections and reads and writes them
// asynchronously; keep-alive and pipelined requests are served in order on
// each connection. Route chains that may wait on the database run on a fixed
// pool of worker threads, never on the I/O thread; chains the router marks as
// settled at once (a refused token, a redirect) are answered on the I/O
// thread, so they never queue behind database work.
//
// What a client can hold is bounded: each phase of a connection has a
// time-out (header, body, answer, idle keep-alive), open connections are
// capped, WebSockets included (over the cap new ones wait in the listen
// backlog), the bytes held by streamed answers are capped, a request line
// over 8 KiB answers 414, a header field over 64 KiB or a header block over
// the limit 431, a body over its route's limit 413, a request when too many
// already wait for a worker 503 with "Retry-After: 1". A time-out in the
// middle of a request answers 408 and closes; an idle connection is simply
// closed. A chain that throws has its connection closed without an answer
// and the fault logged; a fault on the I/O thread ends only its connection.
//
// On SIGINT or SIGTERM the server calls `on_drain` at once, keeps serving
// for `drain_delay` (so that a load balancer sees the process is no longer
// ready and stops sending it requests), then stops accepting, lets the
// requests in flight finish (bounded by the drain time-out) and returns from
// Run(). A second signal during the delay cuts it short. If a worker is
// still blocked when the drain time-out passes, the process exits with
// status 0 at once rather than wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "http/client_address.hpp"
#include "http/router.hpp"
#include "metrics/http_metrics.hpp"

namespace http {

class LiveFeed;

struct ServerOptions {
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 16 << 20;
  unsigned workers = 8;       // run the chains of quick routes
  unsigned slow_workers = 0;  // run the chains of slow routes; 0: the quick workers do
  std::chrono::milliseconds drain_timeout{10000};
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{75000};
  std::size_t max_connections = 10000;
  std::size_t max_queued_requests = 4096;
  // Bytes that all streamed answers (whole chat histories) may hold at
  // once; past it their next pieces wait for room.
  std::size_t stream_buffer_bytes = 64 << 20;
  std::chrono::milliseconds drain_delay{0};
  // Peers whose PROXY header (version 2, at the start of the connection,
  // within the header time-out) or X-Forwarded-For name the client. A
  // malformed PROXY header closes the connection.
  TrustedProxies trusted_proxies;
  std::function<void()> on_drain;  // runs on the I/O thread
  // Where requests and connections are counted; the server keeps counts of
  // its own that nobody reads when this is null.
  metrics::HttpMetrics* metrics = nullptr;
};

// Bounds on what one request line and header field may hold.
inline constexpr std::size_t kMaxTargetBytes = 8 * 1024;
inline constexpr std::size_t kMaxFieldBytes = 64 * 1024;

class Server {
 public:
  Server(const Router& router, const ServerOptions& options);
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
