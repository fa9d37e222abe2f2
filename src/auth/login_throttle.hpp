// Counts failed logins per account and per client address, and says how
// long a caller must wait once either has failed too often.
//
// A count lives for one minute from the first failure that started it;
// once it holds `limit` failures, further logins of that key are refused
// until the minute is over. A limit of 0 turns that count off.
//
// The counts live in this process only. A failed login costs the database
// nothing today; counting it there would add a write to every failure, and
// a flood of wrong passwords is exactly the load this guards against. With
// several processes behind one address each counts on its own, so the
// limits hold per process.
//
// At most kMaxKeys keys are kept per count; expired ones are swept when that
// is reached, and past it new keys go uncounted rather than grow memory.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

// The host part of a client address written "host:port" or "[v6 host]:port";
// any other text is returned whole.
std::string_view HostOf(std::string_view address);

struct ThrottleLimits {
  unsigned per_account = 10;
  unsigned per_address = 100;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kMaxKeys = 100000;

  explicit LoginThrottle(ThrottleLimits limits)
      : accounts_(limits.per_account), addresses_(limits.per_address) {}

  // Whole seconds until the address may try again; 0 when it may now.
  std::chrono::seconds AddressWait(std::string_view address, Clock::time_point now);
  // The same for the account with identifier `account`.
  std::chrono::seconds AccountWait(std::string_view account, Clock::time_point now);

  // A refused login from `address`; `account` is the identifier of the
  // account whose password was wrong, empty when no account was found.
  void RecordFailure(std::string_view account, std::string_view address, Clock::time_point now);
  // A successful login ends the account's count (not the address's).
  void RecordSuccess(std::string_view account);

 private:
  class Count {
   public:
    explicit Count(unsigned limit) : limit_(limit) {}
    std::chrono::seconds Wait(std::string_view key, Clock::time_point now) const;
    void Add(std::string_view key, Clock::time_point now);
    void Forget(std::string_view key);

   private:
    struct Window {
      Clock::time_point start;
      unsigned failures = 0;
    };
    unsigned limit_;
    std::unordered_map<std::string, Window> windows_;
  };

  std::mutex mutex_;
  Count accounts_;   // GUARDED_BY(mutex_)
  Count addresses_;  // GUARDED_BY(mutex_)
};

}  // namespace auth
