// The threads that hash passwords, and the bound on the requests that wait
// for them.
//
// Argon2id costs tens of milliseconds of one core per string. Running it on
// the request workers would let a flood of logins take every core and every
// worker; here a fixed number of threads (run at a lower scheduling
// priority) do all hashing, and at most `threads + max_waiting` requests
// hold a Ticket at once. A request that gets no ticket is turned away at
// once instead of queueing.
//
// Tickets come in two kinds. A shared ticket (a registration's) may be one
// of at most half the places, and its hash runs only when no other hash
// waits: a flood of registrations leaves logins their places and their
// turn on the hashing threads.
//
// A request holds its ticket while its worker waits for the hash, so the
// server sizes its worker pool with room for every ticket besides the
// workers that other requests need (see main.cpp).
//
// Thread-safe. The destructor runs the jobs still queued, then joins.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.hpp"

namespace auth {

class HashQueue {
 public:
  // REQUIRES: threads >= 1.
  HashQueue(unsigned threads, std::size_t max_waiting);
  ~HashQueue();
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // A place in the queue; given back when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), shared_(other.shared_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class HashQueue;
    Ticket(HashQueue* queue, bool shared) : queue_(queue), shared_(shared) {}
    HashQueue* queue_;
    bool shared_;
  };

  // A ticket, or none when every place is taken.
  std::optional<Ticket> TryEnter();
  // A shared ticket, or none when every place is taken or the shared
  // tickets already out hold SharedCapacity() places.
  std::optional<Ticket> TryEnterShared();

  // Runs `job` on a hashing thread and returns its result once it is done.
  // An exception thrown by the job is thrown here.
  template <class F>
  auto Run(const Ticket& ticket, F&& job) -> decltype(job()) {
    // The hashing thread shares the task, so nothing it still touches after
    // the result is handed over can end with this call.
    auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::forward<F>(job));
    auto result = task->get_future();
    Post(ticket, [task] { (*task)(); });
    return result.get();
  }

  // Tickets that may be out at once: the threads plus the waiting places.
  std::size_t Capacity() const { return capacity_; }
  // Shared tickets that may be out at once: half the places, at least one.
  std::size_t SharedCapacity() const { return shared_capacity_; }

 private:
  void Post(const Ticket& ticket, std::function<void()> job);
  void Leave(bool shared);
  void Work();

  const std::size_t capacity_;
  const std::size_t shared_capacity_;
  common::Mutex mutex_;
  common::CondVar ready_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  // Run after jobs_.
  std::deque<std::function<void()>> shared_jobs_ GUARDED_BY(mutex_);
  std::size_t tickets_ GUARDED_BY(mutex_) = 0;
  std::size_t shared_tickets_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace auth
