// Request counting: which series a request lands in, and the histogram.
#include <gtest/gtest.h>

#include "metrics/http_metrics.hpp"

namespace metrics {
namespace {

// Returns 0 for a series that is absent, so a misplaced request shows up only through the expected
// series or the total number of series.
std::uint64_t CountOf(const HttpMetrics::Snapshot& s, std::string_view route,
                      std::string_view method, std::string_view status) {
  for (const auto& r : s.requests) {
    if (r.route == route && r.method == method && r.status == status) return r.count;
  }
  return 0;
}

// Begin takes a route's index in the SetRoutes list, and -1 means that no route matched.
TEST(HttpMetricsTest, RequestsLandInTheirRouteMethodAndStatus) {
  HttpMetrics m;
  m.SetRoutes({{"POST", "/user/info"}, {"GET", "/chat/:id"}});
  m.Begin(0, "POST").Finish(200);
  m.Begin(0, "POST").Finish(200);
  m.Begin(1, "GET").Finish(403);
  m.Begin(-1, "GET").Finish(404);
  m.Begin(-1, "BREW").Finish(418);  // unknown method and status
  m.Begin(-1, "post").Finish(0);    // methods are compared as sent
  // This probe stays unfinished across the first snapshot, so it is the one request in flight and
  // has no status series yet.
  RequestProbe open = m.Begin(1, "GET");

  auto s = m.Take();
  EXPECT_EQ(CountOf(s, "/user/info", "POST", "200"), 2);
  EXPECT_EQ(CountOf(s, "/chat/:id", "GET", "403"), 1);
  EXPECT_EQ(CountOf(s, "unmatched", "GET", "404"), 1);
  EXPECT_EQ(CountOf(s, "unmatched", "other", "other"), 1);
  EXPECT_EQ(CountOf(s, "unmatched", "other", "none"), 1);
  // Six requests were finished, but the two POSTs to /user/info share one series.
  EXPECT_EQ(s.requests.size(), 5u);
  EXPECT_EQ(s.in_flight, 1);
  open.Finish(200);
  open.Finish(200);  // a second Finish counts nothing
  EXPECT_EQ(CountOf(m.Take(), "/chat/:id", "GET", "200"), 1);
  EXPECT_EQ(m.Take().in_flight, 0);
}

TEST(HttpMetricsTest, LatencyHasOneHistogramPerSeriesAndCountsEveryRequest) {
  HttpMetrics m;
  EXPECT_TRUE(m.Take().latency.empty());  // before the routes are known
  m.SetRoutes({{"POST", "/a"}, {"DELETE", "/a"}});
  for (int i = 0; i < 3; ++i) m.Begin(1, "DELETE").Finish(200);
  auto s = m.Take();
  // One histogram for each of the two routes, one per known method for unmatched requests, and one
  // for other methods.
  ASSERT_EQ(s.latency.size(), 2 + kMethods.size() + 1);
  EXPECT_EQ(s.latency[1].route, "/a");
  EXPECT_EQ(s.latency[1].method, "DELETE");
  // Timing decides the bucket, so only the sum is predictable. Each request must be counted in a
  // single bucket; cumulative buckets could add up to more than 3.
  std::uint64_t total = 0;
  for (auto n : s.latency[1].buckets) total += n;
  EXPECT_EQ(total, 3u);
  EXPECT_GE(s.latency[1].sum_seconds, 0.0);
}

TEST(HttpMetricsTest, ConnectionGauges) {
  HttpMetrics m;
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionClosed();
  m.WebSocketOpened();
  auto s = m.Take();
  EXPECT_EQ(s.http_connections, 1);
  EXPECT_EQ(s.websocket_connections, 1);
}

}  // namespace
}  // namespace metrics
