// Request and connection counts of the HTTP front, cheap enough to keep on
// every request.
//
// Every series is created up front: one per route (and one per common method
// for requests that match no route) times a fixed set of status codes, and
// one latency histogram for each of those. Recording a request is then a handful of
// relaxed atomic increments, with no lock and no allocation. Readers take a
// snapshot, which is consistent per counter, not across counters.
//
// REQUIRES: SetRoutes is called once, before the first Begin(); snapshots
// taken before that simply carry no per-route series.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

struct RouteLabel {
  std::string method;
  std::string pattern;  // as registered, e.g. "/chat/:id"
};

// Upper bounds of the latency buckets, in seconds; +Inf is implied.
inline constexpr std::array<double, 13> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
// Status codes counted in series of their own; others count as "other".
inline constexpr std::array<int, 20> kStatuses = {200, 201, 204, 301, 302, 304, 307, 308, 400, 401,
                                                  403, 404, 405, 408, 409, 413, 429, 431, 500, 503};
// Methods a request that matches no route is counted under; others are "other".
inline constexpr std::array<std::string_view, 7> kMethods = {"GET",   "POST", "PUT",    "DELETE",
                                                             "PATCH", "HEAD", "OPTIONS"};
// The route label of requests that match no route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class HttpMetrics;

// One request between dispatch and answer. Finish() at most once.
class RequestProbe {
 public:
  RequestProbe() = default;
  // `status` 0: the connection was closed without an answer.
  void Finish(int status);

 private:
  friend class HttpMetrics;
  HttpMetrics* owner_ = nullptr;
  std::uint32_t key_ = 0;  // route and method
  std::chrono::steady_clock::time_point started_{};
};

class HttpMetrics {
 public:
  HttpMetrics();
  ~HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  void SetRoutes(std::vector<RouteLabel> routes);

  // A request dispatched to route `route` (its index in SetRoutes' list), or
  // to none when `route` is negative.
  RequestProbe Begin(int route, std::string_view method);

  void ConnectionOpened() { http_connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { http_connections_.fetch_sub(1, std::memory_order_relaxed); }
  void WebSocketOpened() { websocket_connections_.fetch_add(1, std::memory_order_relaxed); }
  void WebSocketClosed() { websocket_connections_.fetch_sub(1, std::memory_order_relaxed); }

  struct RequestCount {
    std::string route, method, status;
    std::uint64_t count;
  };
  struct Latency {
    std::string route, method;
    std::array<std::uint64_t, kLatencyBuckets.size() + 1> buckets;  // not cumulative; last is +Inf
    double sum_seconds;
  };
  struct Snapshot {
    std::vector<RequestCount> requests;  // only series that counted something
    std::vector<Latency> latency;        // one per route, and per method of unmatched requests
    std::int64_t in_flight = 0;
    std::int64_t http_connections = 0;
    std::int64_t websocket_connections = 0;
  };
  Snapshot Take() const;

 private:
  friend class RequestProbe;
  struct Table;
  void Record(std::uint32_t key, int status, std::chrono::steady_clock::duration elapsed);

  std::unique_ptr<Table> owned_;
  std::atomic<Table*> table_{nullptr};
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> http_connections_{0};
  std::atomic<std::int64_t> websocket_connections_{0};
};

// The slot of `status` in kStatuses, or kStatuses.size() for any other
// status, kStatuses.size() + 1 for "no answer".
std::size_t StatusSlot(int status);
// The slot of `method` in kMethods, or kMethods.size() for any other.
std::size_t MethodSlot(std::string_view method);

}  // namespace metrics
