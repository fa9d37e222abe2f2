/*
 * Reads treat an expired window as absent but leave it in the map, where a later event of its key
 * restarts it or a sweep of the full map erases it.
 */
#include "auth/window_count.hpp"

#include <iterator>

namespace auth {

const WindowCount::Window* WindowCount::Open(std::string_view key, Clock::time_point now) const {
  auto it = windows_.find(std::string(key));
  // The end is exclusive: a window started at 0 s is over at exactly 60 s.
  if (it == windows_.end() || now >= it->second.start + kWindow) return nullptr;
  return &it->second;
}

unsigned WindowCount::Events(std::string_view key, Clock::time_point now) const {
  const Window* w = Open(key, now);
  return w == nullptr ? 0 : w->events;
}

std::chrono::seconds WindowCount::Remaining(std::string_view key, Clock::time_point now) const {
  const Window* w = Open(key, now);
  if (w == nullptr) return std::chrono::seconds(0);
  // Open has ruled out an expired window, so the result is at least 1: 200 ms left gives 1 s.
  return std::chrono::ceil<std::chrono::seconds>(w->start + kWindow - now);
}

void WindowCount::Add(std::string_view key, Clock::time_point now) {
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    // Only a new key grows the map, so known keys are still counted when it is full.
    if (windows_.size() >= kMaxKeys) {
      std::erase_if(windows_,
                    [now](const auto& entry) { return now >= entry.second.start + kWindow; });
      if (windows_.size() >= kMaxKeys) return;
    }
    it = windows_.emplace(std::string(key), Window{now, 0}).first;
  } else if (now >= it->second.start + kWindow) {
    it->second = Window{now, 0};
  }
  ++it->second.events;
}

void WindowCount::Forget(std::string_view key) { windows_.erase(std::string(key)); }

}  // namespace auth
