// Whether this process should be sent requests: the database answers a ping
// and the process is not draining.
//
// Pings run on a thread of their own over a connection of their own, so a
// hung database link holds neither the admin listener nor a pooled
// connection. Callers that ask while a ping runs wait for the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  void Ping(std::function<void(bool)> done);

 private:
  void Loop();
  bool PingOnce();

  db::DataSource source_;
  std::atomic<bool> draining_{false};
  std::unique_ptr<db::Connection> connection_;  // used by the ping thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void(bool)>> waiting_;  // guarded by mutex_
  bool stop_ = false;                               // guarded by mutex_
  std::thread thread_;
};

}  // namespace ops
