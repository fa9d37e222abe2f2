#include "live/catch_up.hpp"

#include <algorithm>
#include <exception>

#include "live/texts.hpp"
#include "log/log.hpp"
#include "store/event_json.hpp"

namespace live {
namespace {

// Events read at most per page.
constexpr std::size_t kPage = 128;
// Event numbers one read covers at most: a user in few of the events still
// gets a bounded statement, and the other resumes get their turn between.
constexpr std::int64_t kWindow = 20000;
// How often connections waiting for room in their queue are looked at.
constexpr std::chrono::milliseconds kRoomPoll{5};

}  // namespace

CatchUp::CatchUp(store::Handle events, std::size_t queue_bytes, std::size_t per_user, Done done)
    : events_(events),
      budget_(queue_bytes / 2),
      per_user_(std::max<std::size_t>(per_user, 1)),
      done_(std::move(done)) {}

CatchUp::~CatchUp() { StopWithin(std::chrono::hours(1)); }

void CatchUp::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool CatchUp::StopWithin(std::chrono::milliseconds timeout) {
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
    wake_.NotifyAll();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (thread_.joinable() && !finished_) {
      if (!finished_cv_.WaitUntil(mutex_, deadline) && !finished_) return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void CatchUp::Add(Job job) {
  {
    common::MutexLock lock(mutex_);
    added_.push_back(std::move(job));
  }
  wake_.NotifyAll();
}

void CatchUp::Cancel(std::uint64_t id) {
  common::MutexLock lock(mutex_);
  cancelled_.push_back(id);
}

void CatchUp::Run() {
  struct Finished {
    CatchUp& self;
    ~Finished() {
      common::MutexLock lock(self.mutex_);
      self.finished_ = true;
      self.finished_cv_.NotifyAll();
    }
  } finished{*this};
  store::EventStore events(events_);
  while (true) {
    bool progress = false;
    try {
      TakeNew();
      Activate();
      for (std::size_t i = 0; i < active_.size();) {
        Step step = Advance(events, active_[i]);
        progress = progress || step != Step::kWaiting;
        if (step == Step::kFinished) {
          Finish(i);
        } else {
          ++i;
        }
      }
    } catch (const std::exception& e) {
      logging::Printf(kLogLiveFailed, e.what());
    }
    common::MutexLock lock(mutex_);
    if (stopping_) return;
    if (progress) continue;
    // Nothing moved: wait for a new job, or for room in a waiting queue.
    auto pause = active_.empty() ? std::chrono::milliseconds(1000) : kRoomPoll;
    const auto deadline = std::chrono::steady_clock::now() + pause;
    while (!stopping_ && added_.empty()) {
      if (!wake_.WaitUntil(mutex_, deadline)) break;
    }
    if (stopping_) return;
  }
}

void CatchUp::TakeNew() {
  std::vector<Job> added;
  std::vector<std::uint64_t> cancelled;
  {
    common::MutexLock lock(mutex_);
    added.swap(added_);
    cancelled.swap(cancelled_);
  }
  for (auto& job : added) waiting_.push_back(std::move(job));
  for (std::uint64_t id : cancelled) {
    std::erase_if(waiting_, [&](const Job& j) { return j.id == id; });
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (active_[i].job.id == id) {
        Finish(i);
        break;
      }
    }
  }
}

// Takes waiting jobs in arrival order, skipping those of users already at
// their bound.
void CatchUp::Activate() {
  for (auto it = waiting_.begin(); it != waiting_.end() && active_.size() < kMaxActive;) {
    std::size_t& running = per_user_active_[it->user];
    if (running >= per_user_) {
      ++it;
      continue;
    }
    ++running;
    active_.push_back({std::move(*it), {}});
    it = waiting_.erase(it);
  }
}

void CatchUp::Finish(std::size_t index) {
  auto user = per_user_active_.find(active_[index].job.user);
  if (user != per_user_active_.end() && --user->second == 0) per_user_active_.erase(user);
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
}

CatchUp::Step CatchUp::Advance(store::EventStore& events, Active& a) {
  auto sink = a.job.sink.lock();
  if (!sink) return Step::kFinished;  // gone; its Unsubscribe tidies up
  std::size_t queued = sink->QueuedBytes();
  if (queued > budget_) return Step::kWaiting;
  if (a.pending.empty()) {
    if (a.job.after >= a.job.end) {
      done_(a.job.id, a.job.end, true);
      return Step::kFinished;
    }
    if (!Read(events, a)) {
      sink->Close(http::kCloseTryLater, std::string(kCloseReasonTryLater));
      done_(a.job.id, a.job.end, false);
      return Step::kFinished;
    }
  }
  // What fits under the budget; one frame at least when nothing waits, so
  // that a frame larger than the budget still goes.
  std::vector<http::Frame> out;
  while (!a.pending.empty() &&
         ((out.empty() && queued == 0) || queued + a.pending.front()->size() <= budget_)) {
    queued += a.pending.front()->size();
    out.push_back(std::move(a.pending.front()));
    a.pending.pop_front();
  }
  if (!out.empty()) sink->Send(std::move(out));
  return Step::kProgress;
}

bool CatchUp::Read(store::EventStore& events, Active& a) {
  std::int64_t upto = std::min(a.job.end, a.job.after + kWindow);
  auto page = events.ReadForUser(a.job.user, a.job.after, upto, kPage);
  if (!page) {
    logging::Printf(kLogLiveReadEvents, page.error().Text());
    return false;
  }
  for (const auto& e : *page) {
    std::string text = store::EventFrame(e);
    if (!text.empty()) a.pending.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  a.job.after = page->size() < kPage ? upto : page->back().seq;
  return true;
}

}  // namespace live
