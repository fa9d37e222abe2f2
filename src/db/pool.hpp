// A bounded pool of database connections, safe for concurrent use.
//
// At most `pool_size` connections exist; they are opened on first need. A
// connection whose link broke is dropped (and closed) when it comes back and
// replaced on the next demand. After any broken link, and after it sat idle
// longer than kIdleCheckAfter (the server may have closed it on its
// wait_timeout), an idle connection is pinged before it is handed out again,
// so a database restart costs one failed statement rather than one per
// pooled connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"
#include "db/connection.hpp"
#include "db/data_source.hpp"

namespace db {

class ConnectionPool;

inline constexpr std::chrono::milliseconds kIdleCheckAfter{1000};

// Exclusive use of one pooled connection; returns it on destruction.
class Lease {
 public:
  Lease(ConnectionPool& pool, std::unique_ptr<Connection> conn, std::uint64_t generation,
        bool reused)
      : pool_(&pool), conn_(std::move(conn)), generation_(generation), reused_(reused) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // True when the connection was idle in the pool rather than just opened:
  // its link may have been closed by the server meanwhile.
  bool Reused() const { return reused_; }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
  std::uint64_t generation_;
  bool reused_;
};

// What the pool and the statements run through it have seen so far.
struct PoolStats {
  unsigned size = 0;                    // connections open (or being opened)
  unsigned capacity = 0;                // the most it opens
  unsigned in_use = 0;                  // leased out
  std::uint64_t waits = 0;              // Acquire calls that had to wait for a connection
  std::uint64_t failed_statements = 0;  // statements that failed (not-found reads excluded)
  std::uint64_t slow_statements = 0;    // statements slower than the slow threshold
};

class ConnectionPool {
 public:
  explicit ConnectionPool(DataSource source);
  common::Result<Lease> Acquire() EXCLUDES(mutex_);
  const DataSource& Source() const { return source_; }

  // Counted by the sessions that run statements on this pool's connections.
  void CountFailedStatement() { failed_statements_.fetch_add(1, std::memory_order_relaxed); }
  void CountSlowStatement() { slow_statements_.fetch_add(1, std::memory_order_relaxed); }
  PoolStats Stats() EXCLUDES(mutex_);

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::uint64_t checked_generation;
    std::chrono::steady_clock::time_point since;  // when it came back
  };
  void Release(std::unique_ptr<Connection> conn, std::uint64_t generation) EXCLUDES(mutex_);

  DataSource source_;
  common::Mutex mutex_;
  common::CondVar freed_;
  std::vector<Idle> idle_ GUARDED_BY(mutex_);
  // Connections that exist or are being opened.
  unsigned open_ GUARDED_BY(mutex_) = 0;
  // Bumped whenever a link broke.
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::uint64_t waits_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::uint64_t> failed_statements_{0};
  std::atomic<std::uint64_t> slow_statements_{0};
};

}  // namespace db
