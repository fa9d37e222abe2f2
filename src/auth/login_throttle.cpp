#include "auth/login_throttle.hpp"

#include <iterator>

namespace auth {

std::string_view HostOf(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find("]:");
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

std::chrono::seconds LoginThrottle::Count::Wait(std::string_view key, Clock::time_point now) const {
  if (limit_ == 0) return std::chrono::seconds(0);
  auto it = windows_.find(std::string(key));
  if (it == windows_.end() || it->second.failures < limit_) return std::chrono::seconds(0);
  const auto end = it->second.start + kWindow;
  if (now >= end) return std::chrono::seconds(0);
  // Rounded up, so a client that waits as told finds the minute over.
  return std::chrono::ceil<std::chrono::seconds>(end - now);
}

void LoginThrottle::Count::Add(std::string_view key, Clock::time_point now) {
  if (limit_ == 0) return;
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxKeys) {
      std::erase_if(windows_,
                    [now](const auto& entry) { return now >= entry.second.start + kWindow; });
      if (windows_.size() >= kMaxKeys) return;
    }
    it = windows_.emplace(std::string(key), Window{now, 0}).first;
  } else if (now >= it->second.start + kWindow) {
    it->second = Window{now, 0};
  }
  ++it->second.failures;
}

void LoginThrottle::Count::Forget(std::string_view key) { windows_.erase(std::string(key)); }

std::chrono::seconds LoginThrottle::AddressWait(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return addresses_.Wait(address, now);
}

std::chrono::seconds LoginThrottle::AccountWait(std::string_view account, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return accounts_.Wait(account, now);
}

void LoginThrottle::RecordFailure(std::string_view account, std::string_view address,
                                  Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!account.empty()) accounts_.Add(account, now);
  addresses_.Add(address, now);
}

void LoginThrottle::RecordSuccess(std::string_view account) {
  std::lock_guard lock(mutex_);
  accounts_.Forget(account);
}

}  // namespace auth
