/*
 * Works out how long a login or registration must wait, from events counted per key. Asking for a
 * login's wait records nothing; RecordFailure and RecordSuccess change the counts that decide
 * later waits. A registration is checked and counted in a single call. Each class guards its
 * counts with one mutex.
 */
#include "auth/login_throttle.hpp"

#include <algorithm>
#include <string>

namespace auth {
namespace {

// One key for an account and an address; identifiers hold no line feed.
std::string PairKey(std::string_view account, std::string_view address) {
  std::string key(account);
  // Without a separator, "a" with "bc" and "ab" with "c" would share a count.
  key += '\n';
  key += address;
  return key;
}

// The wait of a count that has reached `limit`; 0 when off or below.
std::chrono::seconds WaitAt(const WindowCount& count, unsigned limit, std::string_view key,
                            WindowCount::Clock::time_point now) {
  // Without the test for 0, an unsigned count could never be below the limit, and every key would
  // pass for having reached it.
  if (limit == 0 || count.Events(key, now) < limit) return std::chrono::seconds(0);
  return count.Remaining(key, now);
}

}  // namespace

std::string_view HostOf(std::string_view address) {
  if (address.starts_with('[')) {
    if (address.ends_with(']')) return address.substr(1, address.size() - 2);
    const auto close = address.find("]:");
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  // More than one colon without brackets is taken as a bare IPv6 host with no port to cut: "::1"
  // stays whole.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

std::chrono::seconds LoginThrottle::AddressWait(std::string_view address, Clock::time_point now) {
  common::MutexLock lock(mutex_);
  return WaitAt(addresses_, limits_.per_address, address, now);
}

std::chrono::seconds LoginThrottle::AccountWait(std::string_view account, std::string_view address,
                                                Clock::time_point now) {
  common::MutexLock lock(mutex_);
  return WaitAt(pairs_, limits_.per_account, PairKey(account, address), now);
}

std::chrono::milliseconds LoginThrottle::AccountDelay(std::string_view account,
                                                      Clock::time_point now) {
  unsigned failures = 0;
  {
    common::MutexLock lock(mutex_);
    failures = accounts_.Events(account, now);
  }
  if (limits_.per_account == 0 || failures < limits_.per_account) {
    return std::chrono::milliseconds(0);
  }
  // Doubling from the first delay; past a few steps the bound holds anyway.
  const unsigned steps = std::min(failures - limits_.per_account, 8u);
  // With a limit of 10, 10 failures give 250 ms, 11 give 500, 12 give 1000, and 13 or more give
  // 2000.
  return std::min(kFirstDelay * (1u << steps), std::chrono::milliseconds(kMaxDelay));
}

void LoginThrottle::RecordFailure(std::string_view account, std::string_view address,
                                  Clock::time_point now) {
  common::MutexLock lock(mutex_);
  if (limits_.per_address != 0) addresses_.Add(address, now);
  // A failure that names no account has still counted against the address above.
  if (account.empty() || limits_.per_account == 0) return;
  pairs_.Add(PairKey(account, address), now);
  accounts_.Add(account, now);
}

void LoginThrottle::RecordSuccess(std::string_view account, std::string_view address) {
  common::MutexLock lock(mutex_);
  pairs_.Forget(PairKey(account, address));
  accounts_.Forget(account);
}

std::chrono::seconds RegistrationLimit::TryCount(std::string_view address, Clock::time_point now) {
  if (per_address_ == 0) return std::chrono::seconds(0);
  common::MutexLock lock(mutex_);
  // Test and count share one lock, so two registrations at once cannot both take the last place.
  if (counts_.Events(address, now) >= per_address_) return counts_.Remaining(address, now);
  counts_.Add(address, now);
  return std::chrono::seconds(0);
}

}  // namespace auth
