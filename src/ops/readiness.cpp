/*
 * Queued callbacks are taken in batches by one thread, and each batch is answered with the outcome
 * of a single database check. The connection is kept between rounds.
 */
#include "ops/readiness.hpp"

namespace ops {

Readiness::Readiness(db::DataSource source)
    : source_(std::move(source)), thread_([this] { Loop(); }) {}

Readiness::~Readiness() {
  {
    common::MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.NotifyOne();
  thread_.join();
}

void Readiness::Ping(std::function<void(bool)> done) {
  {
    common::MutexLock lock(mutex_);
    waiting_.push_back(std::move(done));
  }
  wake_.NotifyOne();
}

void Readiness::Loop() {
  while (true) {
    std::vector<std::function<void(bool)>> callers;
    {
      common::MutexLock lock(mutex_);
      while (!stop_ && waiting_.empty()) wake_.Wait(mutex_);
      if (stop_) return;
      callers = std::move(waiting_);
      waiting_.clear();
    }
    bool ok = PingOnce();
    // Called without the lock, so a slow callback does not hold up threads entering Ping.
    for (auto& done : callers) done(ok);
  }
}

bool Readiness::PingOnce() {
  // A connection that fails is dropped and reopened in the same round, so one stale link does not
  // by itself give false.
  if (connection_ && (connection_->Broken() || !connection_->Ping())) connection_.reset();
  if (connection_) return true;
  auto opened = db::Connection::Open(source_);
  if (!opened) return false;
  connection_ = std::move(*opened);
  return true;
}

}  // namespace ops
