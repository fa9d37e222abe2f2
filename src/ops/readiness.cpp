#include "ops/readiness.hpp"

namespace ops {

Readiness::Readiness(db::DataSource source)
    : source_(std::move(source)), thread_([this] { Loop(); }) {}

Readiness::~Readiness() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Readiness::Ping(std::function<void(bool)> done) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
  }
  wake_.notify_one();
}

void Readiness::Loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    auto callers = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    bool ok = PingOnce();
    for (auto& done : callers) done(ok);
    lock.lock();
  }
}

bool Readiness::PingOnce() {
  if (connection_ && (connection_->Broken() || !connection_->Ping())) connection_.reset();
  if (connection_) return true;
  auto opened = db::Connection::Open(source_);
  if (!opened) return false;
  connection_ = std::move(*opened);
  return true;
}

}  // namespace ops
