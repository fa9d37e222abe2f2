// Counts failed logins and says what a login must do about them: wait a
// while (429), or be slowed down.
//
// Three counts, each for one minute from the failure that started it:
// - per account and client address: once it holds `per_account` failures,
//   logins of that account from that address are refused until the minute
//   is over. Another address is not refused, so nobody can lock an owner
//   out by failing from elsewhere.
// - per client address: once it holds `per_address` failures (of any
//   account, or of usernames that name none), every login from it is
//   refused until the minute is over.
// - per account, over all addresses: once it holds `per_account` failures,
//   each login of the account is slowed down by a delay that doubles with
//   every further failure, from kFirstDelay up to kMaxDelay. Guesses from
//   many addresses come slower, and the owner still gets in.
// A limit of 0 turns its counts off.
//
// The counts live in this process only. A failed login costs the database
// nothing today; counting it there would add a write to every failure, and
// a flood of wrong passwords is exactly the load this guards against. With
// several processes behind one balancer each counts on its own, so the
// limits hold per process.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "auth/window_count.hpp"
#include "common/mutex.hpp"

namespace auth {

// The host part of a client address written "host:port", "[v6 host]:port"
// or "[v6 host]"; any other text is returned whole.
std::string_view HostOf(std::string_view address);

struct ThrottleLimits {
  unsigned per_account = 10;
  unsigned per_address = 100;
};

class LoginThrottle {
 public:
  using Clock = WindowCount::Clock;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{2000};

  explicit LoginThrottle(ThrottleLimits limits) : limits_(limits) {}

  // Whole seconds until the address may try again; 0 when it may now.
  std::chrono::seconds AddressWait(std::string_view address, Clock::time_point now);
  // The same for the account with identifier `account` from `address`.
  std::chrono::seconds AccountWait(std::string_view account, std::string_view address,
                                   Clock::time_point now);
  // How long a login of the account waits before its password is checked.
  std::chrono::milliseconds AccountDelay(std::string_view account, Clock::time_point now);

  // A refused login from `address`; `account` is the identifier of the
  // account whose password was wrong, empty when no account was found.
  void RecordFailure(std::string_view account, std::string_view address, Clock::time_point now);
  // A successful login ends the account's counts (not the address's).
  void RecordSuccess(std::string_view account, std::string_view address);

 private:
  const ThrottleLimits limits_;
  common::Mutex mutex_;
  WindowCount pairs_ GUARDED_BY(mutex_);
  WindowCount addresses_ GUARDED_BY(mutex_);
  WindowCount accounts_ GUARDED_BY(mutex_);
};

// Registrations per client address and minute: past `per_address`, a
// registration from that address waits for the minute to end. 0: no limit.
// Thread-safe.
class RegistrationLimit {
 public:
  using Clock = WindowCount::Clock;
  explicit RegistrationLimit(unsigned per_address) : per_address_(per_address) {}

  // Counts a registration from `address` and returns 0, or returns the
  // whole seconds to wait (and counts nothing) once the limit is reached.
  std::chrono::seconds TryCount(std::string_view address, Clock::time_point now);

 private:
  const unsigned per_address_;
  common::Mutex mutex_;
  WindowCount counts_ GUARDED_BY(mutex_);
};

}  // namespace auth
