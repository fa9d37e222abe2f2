// The admin listener: health, readiness and metrics on an address of its own
// (loopback by default), apart from the public port, so metrics are never
// served to the world by accident.
//
//   GET /healthz  200 "ok" while the process runs; touches nothing else.
//   GET /readyz   200 "ok" when a database ping succeeds within 1 s and the
//                 process is not draining; 503 otherwise, at once when
//                 draining.
//   GET /metrics  the Prometheus text exposition (version 0.0.4).
//
// Anything else answers 404 (405 for another method on a known path). The
// listener runs on a thread of its own and never waits on the database in
// it; slow or idle clients are dropped after 10 s.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "db/data_source.hpp"
#include "db/pool.hpp"
#include "metrics/http_metrics.hpp"

namespace ops {

class AdminServer {
 public:
  // `http` and `pool` must outlive the server; `source` is where readiness
  // pings go, over a connection of their own.
  AdminServer(const metrics::HttpMetrics& http, db::ConnectionPool& pool, db::DataSource source);
  ~AdminServer();  // stops serving and joins its threads
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // `host` is an IP address. On failure the text names the address and the
  // platform's reason.
  common::Status Listen(const std::string& host, unsigned port);
  // The address listened on, as "host:port" ("[v6]:port" for IPv6).
  std::string Address() const;
  // Serves on a thread of its own until destroyed.
  void Start();
  // /readyz answers 503 from now on; safe from any thread.
  void BeginDrain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ops
