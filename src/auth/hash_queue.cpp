#include "auth/hash_queue.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace auth {
namespace {

// Hashing yields to request handling when both want the same core, so a
// login flood slows logins rather than every other route. The idle policy
// gives a hashing thread a core only when nothing else wants it (almost:
// it still gets a sliver when the cores are never free); where the policy
// is refused, the lowest niceness does much the same.
constexpr int kHashingNice = 19;

}  // namespace

HashQueue::HashQueue(unsigned threads, std::size_t max_waiting)
    : capacity_(std::size_t{threads == 0 ? 1u : threads} + max_waiting),
      shared_capacity_(capacity_ / 2 == 0 ? 1 : capacity_ / 2) {
  const unsigned count = threads == 0 ? 1 : threads;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
}

HashQueue::~HashQueue() {
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
  }
  ready_.NotifyAll();
  for (auto& t : threads_) t.join();
}

HashQueue::Ticket::~Ticket() {
  if (queue_ != nullptr) queue_->Leave(shared_);
}

std::optional<HashQueue::Ticket> HashQueue::TryEnter() {
  common::MutexLock lock(mutex_);
  if (tickets_ >= capacity_) return std::nullopt;
  ++tickets_;
  return Ticket(this, false);
}

std::optional<HashQueue::Ticket> HashQueue::TryEnterShared() {
  common::MutexLock lock(mutex_);
  if (tickets_ >= capacity_ || shared_tickets_ >= shared_capacity_) return std::nullopt;
  ++tickets_;
  ++shared_tickets_;
  return Ticket(this, true);
}

void HashQueue::Leave(bool shared) {
  common::MutexLock lock(mutex_);
  --tickets_;
  if (shared) --shared_tickets_;
}

void HashQueue::Post(const Ticket& ticket, std::function<void()> job) {
  {
    common::MutexLock lock(mutex_);
    (ticket.shared_ ? shared_jobs_ : jobs_).push_back(std::move(job));
  }
  ready_.NotifyOne();
}

void HashQueue::Work() {
  // Lowering the priority of one's own thread needs no privilege; should
  // it fail all the same, hashing just runs at the usual priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHashingNice);
  sched_param idle{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  for (;;) {
    std::function<void()> job;
    {
      common::MutexLock lock(mutex_);
      while (!stopping_ && jobs_.empty() && shared_jobs_.empty()) ready_.Wait(mutex_);
      auto& next = jobs_.empty() ? shared_jobs_ : jobs_;
      if (next.empty()) return;  // stopping, nothing left
      job = std::move(next.front());
      next.pop_front();
    }
    job();
  }
}

}  // namespace auth
