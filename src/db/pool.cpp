/*
 * Lends out connections up to a limit and takes them back when their Lease is destroyed. Acquire
 * prefers the connection returned last, pings it if it is in doubt, and opens a new one when none
 * is idle. open_ covers leased, idle and opening connections, so a slot is reserved before the
 * slow network work, which runs without the mutex.
 */
#include "db/pool.hpp"

namespace db {

Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing.
  if (conn_) pool_->Release(std::move(conn_), generation_);
}

ConnectionPool::ConnectionPool(DataSource source) : source_(std::move(source)) {
  // With a capacity of zero, Acquire would wait forever.
  if (source_.pool_size == 0) source_.pool_size = 1;
}

common::Result<Lease> ConnectionPool::Acquire() {
  mutex_.lock();
  if (idle_.empty() && open_ >= source_.pool_size) ++waits_;
  while (idle_.empty() && open_ >= source_.pool_size) freed_.Wait(mutex_);
  while (!idle_.empty()) {
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    // Read before the ping: if another link breaks meanwhile, this lease keeps the older number
    // and its connection is pinged again on its next use.
    std::uint64_t generation = generation_;
    bool recent = std::chrono::steady_clock::now() - idle.since < kIdleCheckAfter;
    if (idle.checked_generation == generation && recent) {
      mutex_.unlock();
      return Lease(*this, std::move(idle.conn), generation, true);
    }
    mutex_.unlock();
    bool alive = idle.conn->Ping().has_value();
    if (alive) return Lease(*this, std::move(idle.conn), generation, true);
    idle.conn.reset();  // closed outside the lock
    mutex_.lock();
    --open_;  // dropped; a fresh one is opened below if nothing else is idle
  }
  // The mutex has been held since a free slot was seen or given up, so this cannot exceed
  // pool_size.
  ++open_;
  std::uint64_t generation = generation_;
  mutex_.unlock();
  auto conn = Connection::Open(source_);
  if (!conn) {
    {
      common::MutexLock lock(mutex_);
      --open_;
    }
    // The reserved slot is free again, so a waiting thread may try to open its own connection.
    freed_.NotifyOne();
    return std::unexpected(conn.error());
  }
  return Lease(*this, std::move(*conn), generation, false);
}

PoolStats ConnectionPool::Stats() {
  common::MutexLock lock(mutex_);
  PoolStats s;
  s.size = open_;
  s.capacity = source_.pool_size;
  s.in_use = open_ - static_cast<unsigned>(idle_.size());
  s.waits = waits_;
  s.failed_statements = failed_statements_.load(std::memory_order_relaxed);
  s.slow_statements = slow_statements_.load(std::memory_order_relaxed);
  return s;
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn, std::uint64_t generation) {
  std::unique_ptr<Connection> broken;
  {
    common::MutexLock lock(mutex_);
    if (conn->Broken()) {
      --open_;
      ++generation_;
      broken = std::move(conn);
    } else {
      idle_.push_back({std::move(conn), generation, std::chrono::steady_clock::now()});
    }
  }
  freed_.NotifyOne();
  // Closing may wait on the network; no other thread needs to wait for it.
  broken.reset();
}

}  // namespace db
