// Counts events per key in windows of one minute: a window starts with the
// first event of its key and lasts kWindow; the next event after it starts
// a new one. Used to count failed logins and registrations.
//
// At most kMaxKeys keys are kept; expired ones are swept when that is
// reached, and past it new keys go uncounted rather than grow memory.
//
// Not thread-safe: its owner holds a lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

class WindowCount {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kMaxKeys = 100000;

  // Events of `key` in its window as of `now`; 0 when the window is over.
  unsigned Events(std::string_view key, Clock::time_point now) const;
  // Whole seconds until the window of `key` is over (rounded up, so a
  // client that waits as told finds it over); 0 when none is open.
  std::chrono::seconds Remaining(std::string_view key, Clock::time_point now) const;
  void Add(std::string_view key, Clock::time_point now);
  void Forget(std::string_view key);

 private:
  struct Window {
    Clock::time_point start;
    unsigned events = 0;
  };
  const Window* Open(std::string_view key, Clock::time_point now) const;

  std::unordered_map<std::string, Window> windows_;
};

}  // namespace auth
