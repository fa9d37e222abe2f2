// Sends resumed connections the events they missed, on a thread and a
// database connection of its own, so that a long backlog never holds up the
// delivery of live events to everyone else.
//
// A backlog goes out in pages as the connection's send queue drains: a
// page is read only when the frames of the one before have been sent, and
// frames are handed to the connection only while its queue holds less than
// half its bound. Memory per connection therefore stays bounded whatever
// the backlog, and the queue never reaches the bound that closes it.
//
// At most `per_user` resumes of one user are served at once, and at most
// kMaxActive in all; the others wait their turn in arrival order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.hpp"
#include "http/live_feed.hpp"
#include "store/event_store.hpp"
#include "store/store.hpp"

namespace live {

class CatchUp {
 public:
  struct Job {
    std::uint64_t id = 0;
    std::weak_ptr<http::LiveSink> sink;
    std::string user;
    std::int64_t after = 0;  // the newest event the connection has
    std::int64_t end = 0;    // the last event to send
  };
  // Called on the catch-up thread when a job has sent everything through
  // its `end` (`ok`) or has given up after a failed read (the connection is
  // then closed with 1013). Not called for cancelled jobs.
  using Done = std::function<void(std::uint64_t id, std::int64_t end, bool ok)>;

  // Served resumes at once, in all.
  static constexpr std::size_t kMaxActive = 32;

  // `events` is for this object alone. `queue_bytes`: the connections' send
  // queue bound.
  CatchUp(store::Handle events, std::size_t queue_bytes, std::size_t per_user, Done done);
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  void Start();
  // Asks the thread to end and waits at most `timeout`; false when it is
  // still blocked (then it is left running, see LiveDelivery::StopWithin).
  bool StopWithin(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

  void Add(Job job) EXCLUDES(mutex_);
  // Forgets the job of connection `id`, waiting or served.
  void Cancel(std::uint64_t id) EXCLUDES(mutex_);

 private:
  struct Active {
    Job job;
    std::deque<http::Frame> pending;  // read, not yet handed to the sink
  };
  enum class Step { kWaiting, kProgress, kFinished };

  void Run();
  void TakeNew();
  void Activate();
  // Moves `a` along by one page at most.
  Step Advance(store::EventStore& events, Active& a);
  bool Read(store::EventStore& events, Active& a);
  void Finish(std::size_t index);

  store::Handle events_;
  const std::size_t budget_;  // queued bytes under which more is sent
  const std::size_t per_user_;
  const Done done_;

  common::Mutex mutex_;
  common::CondVar wake_;
  common::CondVar finished_cv_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::vector<Job> added_ GUARDED_BY(mutex_);
  std::vector<std::uint64_t> cancelled_ GUARDED_BY(mutex_);
  std::thread thread_;

  // Touched by the catch-up thread only.
  std::deque<Job> waiting_;
  std::vector<Active> active_;
  std::unordered_map<std::string, std::size_t> per_user_active_;
};

}  // namespace live
