/*
 * Checks a queue that admits callers by ticket and runs their jobs on its own threads. A caller
 * first takes a ticket, which may be refused when the places are taken, and then hands it to Run,
 * which blocks until the job's result or exception is back. Shared tickets are a second kind, with
 * a smaller limit and a later turn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/hash_queue.hpp"

namespace {

TEST(HashQueueTest, TicketsStopAtThreadsPlusWaitingPlaces) {
  // Two threads and three waiting places make five tickets.
  auth::HashQueue queue(2, 3);
  EXPECT_EQ(queue.Capacity(), 5u);
  std::vector<auth::HashQueue::Ticket> held;
  for (int i = 0; i < 5; ++i) {
    auto t = queue.TryEnter();
    ASSERT_TRUE(t.has_value()) << i;
    held.push_back(std::move(*t));
  }
  EXPECT_FALSE(queue.TryEnter().has_value());
  held.pop_back();  // a ticket given back frees its place
  EXPECT_TRUE(queue.TryEnter().has_value());
}

TEST(HashQueueTest, NoWaitingPlacesMeansOnePerThread) {
  auth::HashQueue queue(1, 0);
  auto only = queue.TryEnter();
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(queue.TryEnter().has_value());
}

TEST(HashQueueTest, RunReturnsTheResultFromAnotherThread) {
  auth::HashQueue queue(1, 1);
  auto ticket = queue.TryEnter();
  ASSERT_TRUE(ticket.has_value());
  const auto caller = std::this_thread::get_id();
  auto ran_on = queue.Run(*ticket, [] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  // One ticket serves several runs in turn; it is not used up by the first.
  EXPECT_EQ(queue.Run(*ticket, [] { return 42; }), 42);
  EXPECT_THROW(queue.Run(*ticket, []() -> int { throw std::runtime_error("job failed"); }),
               std::runtime_error);
  EXPECT_EQ(queue.Run(*ticket, [] { return 7; }), 7);  // the thread survived the throw
}

TEST(HashQueueTest, NeverMoreJobsAtOnceThanThreads) {
  constexpr unsigned kThreads = 2;
  // 2 + 6 = 8 places, just enough for the eight callers below.
  auth::HashQueue queue(kThreads, 6);
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < 8; ++i) {
    auto ticket = queue.TryEnter();
    ASSERT_TRUE(ticket.has_value());
    // The ticket moves into the task, so the place stays taken while the caller runs.
    callers.push_back(std::async(std::launch::async, [&, t = std::move(*ticket)] {
      queue.Run(t, [&] {
        int now = ++running;
        // Raises most to now unless another job has already stored more. A failed exchange reloads
        // seen, and the loop then compares again.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Keeps the job running long enough for others to overlap with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
      });
    }));
  }
  for (auto& c : callers) c.get();
  EXPECT_LE(most.load(), static_cast<int>(kThreads));
  EXPECT_GE(most.load(), 1);
}

TEST(HashQueueTest, SharedTicketsHoldAtMostHalfThePlaces) {
  struct Case {
    unsigned threads;
    std::size_t waiting, shared;
  };
  // Half of threads plus waiting places, rounded down but at least one: (1 + 32) / 2 = 16, (2 + 3)
  // / 2 = 2, and 1 + 0 still gives 1.
  for (const Case c : {Case{1, 32, 16}, Case{2, 3, 2}, Case{1, 0, 1}, Case{3, 0, 1}}) {
    auth::HashQueue queue(c.threads, c.waiting);
    EXPECT_EQ(queue.SharedCapacity(), c.shared) << c.threads << "+" << c.waiting;
    std::vector<auth::HashQueue::Ticket> held;
    while (auto t = queue.TryEnterShared()) held.push_back(std::move(*t));
    EXPECT_EQ(held.size(), c.shared) << c.threads << "+" << c.waiting;
    // The other places are left to the other tickets.
    while (auto t = queue.TryEnter()) held.push_back(std::move(*t));
    EXPECT_EQ(held.size(), queue.Capacity()) << c.threads << "+" << c.waiting;
  }
}

TEST(HashQueueTest, SharedJobsWaitForTheOthers) {
  auth::HashQueue queue(1, 2);
  // All three tickets are taken up front, so the order seen below comes from the queue and not
  // from admission.
  auto first = queue.TryEnter();
  auto shared = queue.TryEnterShared();
  auto other = queue.TryEnter();
  ASSERT_TRUE(first && shared && other);
  std::promise<void> release;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(name));
  };
  // The only thread is busy while the shared job, then the other, queue up.
  auto busy = std::async(std::launch::async, [&] {
    queue.Run(*first, [&, gate = release.get_future().share()] { gate.wait(); });
  });
  // The pauses let each job reach the queue before the next one is sent. Without them the shared
  // job might not be first in line, and the final order would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto s = std::async(std::launch::async, [&] { queue.Run(*shared, [&] { note("shared"); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto o = std::async(std::launch::async, [&] { queue.Run(*other, [&] { note("other"); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Frees the only thread once both jobs are waiting.
  release.set_value();
  busy.get();
  s.get();
  o.get();
  // The shared job was queued first and still runs last.
  EXPECT_EQ(order, (std::vector<std::string>{"other", "shared"}));
}

}  // namespace
