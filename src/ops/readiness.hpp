// Whether this process should be sent requests: the database answers a ping
// and the process is not draining.
//
// Pings run on a thread of their own over a connection of their own, so a
// hung database link holds neither the admin listener nor a pooled
// connection. Callers that ask while a ping runs wait for the next one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.hpp"
#include "db/connection.hpp"
#include "db/data_source.hpp"

namespace ops {

class Readiness {
 public:
  explicit Readiness(db::DataSource source);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // From now on the process is not ready; safe from any thread.
  void BeginDrain() { draining_.store(true, std::memory_order_relaxed); }
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  // Pings the database; `done` runs on the ping thread with the outcome.
  void Ping(std::function<void(bool)> done) EXCLUDES(mutex_);

 private:
  void Loop() EXCLUDES(mutex_);
  bool PingOnce();

  db::DataSource source_;
  std::atomic<bool> draining_{false};
  std::unique_ptr<db::Connection> connection_;  // used by the ping thread only
  common::Mutex mutex_;
  common::CondVar wake_;
  std::vector<std::function<void(bool)>> waiting_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace ops
