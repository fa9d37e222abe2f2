/*
 * Counts HTTP requests by route, method and status, and times them, using relaxed atomics in a
 * table sized once by SetRoutes(). Begin() turns a route or an unmatched method into a key, and
 * the probe carries it with the start time to Finish(), which hands both to Record(). Take() walks
 * the same keys and turns them back into labels. All of them rely on one key order: routes first,
 * then the slots of kMethods, then "other".
 */
#include "metrics/http_metrics.hpp"

#include <algorithm>

namespace metrics {
namespace {

using Counter = std::atomic<std::uint64_t>;
constexpr std::size_t kStatusSlots = kStatuses.size() + 2;   // + other, + no answer
constexpr std::size_t kUnmatchedKeys = kMethods.size() + 1;  // + other

// Integer bounds let Record() compare nanosecond counts directly; 2.5 s becomes 2500000000.
constexpr std::array<std::int64_t, kLatencyBuckets.size()> BucketBoundsNs() {
  std::array<std::int64_t, kLatencyBuckets.size()> out{};
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    out[i] = static_cast<std::int64_t>(kLatencyBuckets[i] * 1e9);
  }
  return out;
}
constexpr auto kBoundsNs = BucketBoundsNs();

std::string StatusText(std::size_t slot) {
  if (slot < kStatuses.size()) return std::to_string(kStatuses[slot]);
  return slot == kStatuses.size() ? "other" : "none";
}

std::string MethodText(std::size_t slot) {
  return slot < kMethods.size() ? std::string(kMethods[slot]) : "other";
}

}  // namespace

// 404 gives its index, 11; 418 is not listed, so find() returns end() and the slot is 20, "other";
// 0 gives 21, which StatusText() prints as "none".
std::size_t StatusSlot(int status) {
  if (status == 0) return kStatuses.size() + 1;
  auto it = std::find(kStatuses.begin(), kStatuses.end(), status);
  return static_cast<std::size_t>(it - kStatuses.begin());
}

std::size_t MethodSlot(std::string_view method) {
  auto it = std::find(kMethods.begin(), kMethods.end(), method);
  return static_cast<std::size_t>(it - kMethods.begin());
}

struct HttpMetrics::Table {
  struct Histogram {
    std::array<Counter, kLatencyBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
  };
  explicit Table(std::vector<RouteLabel> labels)
      : routes(std::move(labels)),
        counts(routes.size() + kUnmatchedKeys),
        latency(routes.size() + kUnmatchedKeys) {}

  // Must stay the first member: the two vectors below are sized from it, after `labels` has been
  // moved from.
  std::vector<RouteLabel> routes;
  std::vector<std::array<Counter, kStatusSlots>> counts;  // by key, then status slot
  std::vector<Histogram> latency;                         // by key
};

HttpMetrics::HttpMetrics() = default;
HttpMetrics::~HttpMetrics() = default;

void HttpMetrics::SetRoutes(std::vector<RouteLabel> routes) {
  owned_ = std::make_unique<Table>(std::move(routes));
  // The release store pairs with the acquire loads in Begin() and Take(), so a thread that sees
  // the pointer also sees the finished table.
  table_.store(owned_.get(), std::memory_order_release);
}

RequestProbe HttpMetrics::Begin(int route, std::string_view method) {
  RequestProbe probe;
#ifdef MESSENGER_NO_REQUEST_METRICS
  // A build that counts no request: the baseline against which the
  // benchmark weighs what counting costs.
  const Table* table = nullptr;
#else
  const Table* table = table_.load(std::memory_order_acquire);
#endif
  if (table == nullptr) return probe;
  // Record() holds the matching decrement, so a probe that is never finished stays in flight.
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  probe.owner_ = this;
  // With 10 routes, route 3 gives key 3 and an unmatched POST gives 10 + 1 = 11. An index past the
  // list counts as unmatched, which keeps the key inside the table.
  probe.key_ = route >= 0 && static_cast<std::size_t>(route) < table->routes.size()
                   ? static_cast<std::uint32_t>(route)
                   : static_cast<std::uint32_t>(table->routes.size() + MethodSlot(method));
  probe.started_ = std::chrono::steady_clock::now();
  return probe;
}

void RequestProbe::Finish(int status) {
  if (owner_ == nullptr) return;
  owner_->Record(key_, status, std::chrono::steady_clock::now() - started_);
  owner_ = nullptr;
}

void HttpMetrics::Record(std::uint32_t key, int status,
                         std::chrono::steady_clock::duration elapsed) {
  // Begin() handed out a probe, so the table is there.
  Table* table = table_.load(std::memory_order_relaxed);
  table->counts[key][StatusSlot(status)].fetch_add(1, std::memory_order_relaxed);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Finds the first bound not below ns, so a time equal to a bound belongs to that bucket. 3 ms
  // lands in bucket 3 (5 ms); anything above 5 s gives 13, the +Inf bucket.
  auto bucket = static_cast<std::size_t>(std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns) -
                                         kBoundsNs.begin());
  auto& histogram = table->latency[key];
  histogram.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  histogram.sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)),
                             std::memory_order_relaxed);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

HttpMetrics::Snapshot HttpMetrics::Take() const {
  Snapshot s;
  s.in_flight = in_flight_.load(std::memory_order_relaxed);
  s.http_connections = http_connections_.load(std::memory_order_relaxed);
  s.websocket_connections = websocket_connections_.load(std::memory_order_relaxed);
  const Table* table = table_.load(std::memory_order_acquire);
  if (table == nullptr) return s;
  const std::size_t routes = table->routes.size();
  for (std::size_t key = 0; key < table->counts.size(); ++key) {
    bool matched = key < routes;
    std::string route = matched ? table->routes[key].pattern : std::string(kUnmatchedRoute);
    // key - routes undoes the sum made in Begin(): with 10 routes, key 11 is slot 1, "POST".
    std::string method = matched ? table->routes[key].method : MethodText(key - routes);
    for (std::size_t slot = 0; slot < kStatusSlots; ++slot) {
      auto n = table->counts[key][slot].load(std::memory_order_relaxed);
      if (n != 0) s.requests.push_back({route, method, StatusText(slot), n});
    }
    Latency l{route, method, {}, 0};
    const auto& histogram = table->latency[key];
    for (std::size_t b = 0; b < l.buckets.size(); ++b) {
      l.buckets[b] = histogram.buckets[b].load(std::memory_order_relaxed);
    }
    l.sum_seconds = static_cast<double>(histogram.sum_ns.load(std::memory_order_relaxed)) / 1e9;
    s.latency.push_back(std::move(l));
  }
  return s;
}

}  // namespace metrics
