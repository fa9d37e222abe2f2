/*
 * Turns snapshots of the HTTP counters, the database pool and the process into Prometheus metric
 * families and serializes them to text. Each group of figures has a helper that appends to one
 * shared vector, whose order is the order of the page. Single values go through AddValue(), which
 * joins neighbours of the same name into one family, while the labelled request counts and
 * histograms are built directly. It works on copied values, so nothing here touches the live
 * counters.
 */
#include "ops/exposition.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>
#include <vector>

namespace ops {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// For counters and gauges only: any type other than Counter is stored in the gauge field, so a
// histogram has to be built as in AddHttp().
void AddValue(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type,
              double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  // Only the last family is compared, so samples that share a name must be added one right after
  // the other. Otherwise a second family of that name would start, repeating its header in the
  // output. On a match, the help and type of the first call stand.
  if (!out.empty() && out.back().name == name) {
    out.back().metric.push_back(std::move(m));
    return;
  }
  out.push_back(Family(std::move(name), std::move(help), type));
  out.back().metric.push_back(std::move(m));
}

void AddHttp(std::vector<MetricFamily>& out, const metrics::HttpMetrics::Snapshot& http) {
  auto requests = Family("messenger_http_requests_total",
                         "HTTP requests answered, by route pattern, method and status "
                         "(status \"none\": closed without an answer).",
                         MetricType::Counter);
  for (const auto& r : http.requests) {
    ClientMetric m;
    m.label = {{"route", r.route}, {"method", r.method}, {"status", r.status}};
    m.counter.value = static_cast<double>(r.count);
    requests.metric.push_back(std::move(m));
  }
  out.push_back(std::move(requests));

  auto latency =
      Family("messenger_http_request_duration_seconds",
             "Time from dispatch to the answer being ready, by route pattern and method.",
             MetricType::Histogram);
  for (const auto& l : http.latency) {
    ClientMetric m;
    m.label = {{"route", l.route}, {"method", l.method}};
    // The snapshot holds separate counts per bucket, but Prometheus wants each bucket to include
    // all lower ones: counts of 2, 0, 3 become 2, 2, 5.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < l.buckets.size(); ++b) {
      cumulative += l.buckets[b];
      // There is one bucket more than there are bounds; index 13 has none and gets +Inf.
      double bound = b < metrics::kLatencyBuckets.size() ? metrics::kLatencyBuckets[b]
                                                         : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the running sum, so the count equals the +Inf bucket, as the format requires,
    // even if requests were being recorded while the snapshot was read.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = l.sum_seconds;
    latency.metric.push_back(std::move(m));
  }
  out.push_back(std::move(latency));

  AddValue(out, "messenger_http_requests_in_flight", "HTTP requests being served.",
           MetricType::Gauge, static_cast<double>(http.in_flight));
  const std::string open_help = "Open client connections, by protocol.";
  // The two protocols are adjacent calls so that AddValue() puts both samples into one family.
  AddValue(out, "messenger_open_connections", open_help, MetricType::Gauge,
           static_cast<double>(http.http_connections), {{"protocol", "http"}});
  AddValue(out, "messenger_open_connections", open_help, MetricType::Gauge,
           static_cast<double>(http.websocket_connections), {{"protocol", "websocket"}});
}

// Sizes and leases can fall, so they are gauges; the three running totals are counters and carry
// the customary "_total" ending.
void AddDatabase(std::vector<MetricFamily>& out, const db::PoolStats& pool) {
  AddValue(out, "messenger_db_pool_connections", "Database connections open.", MetricType::Gauge,
           pool.size);
  AddValue(out, "messenger_db_pool_max_connections", "Database connections the pool may open.",
           MetricType::Gauge, pool.capacity);
  AddValue(out, "messenger_db_pool_connections_in_use", "Database connections leased out.",
           MetricType::Gauge, pool.in_use);
  AddValue(out, "messenger_db_pool_waits_total",
           "Times a request waited for a free database connection.", MetricType::Counter,
           static_cast<double>(pool.waits));
  AddValue(out, "messenger_db_statement_failures_total",
           "Database statements that failed (a read that found no row is not a failure).",
           MetricType::Counter, static_cast<double>(pool.failed_statements));
  AddValue(out, "messenger_db_slow_statements_total",
           "Database statements slower than the slow-statement threshold.", MetricType::Counter,
           static_cast<double>(pool.slow_statements));
}

// A figure that could not be read is left out rather than shown as 0, which a reader would take
// for a real measurement.
void AddProcess(std::vector<MetricFamily>& out, const ProcessStats& p) {
  if (p.start_time_seconds) {
    AddValue(out, "process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
             *p.start_time_seconds);
  }
  if (p.resident_bytes) {
    AddValue(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             MetricType::Gauge, static_cast<double>(*p.resident_bytes));
  }
  if (p.open_descriptors) {
    AddValue(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
             static_cast<double>(*p.open_descriptors));
  }
  // Also absent when the descriptor limit is infinite, as ReadProcessStats() then leaves it unset.
  if (p.max_descriptors) {
    AddValue(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
             static_cast<double>(*p.max_descriptors));
  }
}

}  // namespace

std::string MetricsText(const metrics::HttpMetrics::Snapshot& http, const db::PoolStats& pool,
                        const ProcessStats& process) {
  std::vector<MetricFamily> families;
  AddHttp(families, http);
  AddDatabase(families, pool);
  AddProcess(families, process);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace ops
