// The /metrics page: the Prometheus text exposition format, version 0.0.4.
//
// Names carry the "messenger_" prefix except the process_* ones, which use
// the names every Prometheus client library gives them.
#pragma once

#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "metrics/http_metrics.hpp"
#include "ops/process_stats.hpp"

namespace ops {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const metrics::HttpMetrics::Snapshot& http, const db::PoolStats& pool,
                        const ProcessStats& process);

}  // namespace ops
