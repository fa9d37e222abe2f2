// A fixed number of places for one kind of work, taken without waiting: a
// caller that finds them all taken is refused at once and holds nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace common {

class Slots {
 public:
  // One place, given back when the ticket ends.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (slots_ != nullptr) slots_->taken_.fetch_sub(1, std::memory_order_release);
    }

   private:
    friend class Slots;
    explicit Ticket(Slots* slots) : slots_(slots) {}
    Slots* slots_;
  };

  explicit Slots(std::size_t count) : count_(count) {}

  // A place, or nothing when all `count` are taken.
  std::optional<Ticket> TryEnter() {
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (taken >= count_) return std::nullopt;
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return Ticket(this);
  }

  std::size_t Count() const { return count_; }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace common
