/*
 * Drives the login throttle and the registration limit with hand-made time points, so no test
 * sleeps or reads a clock. A failure is recorded for an account and an address; the tests then ask
 * for the wait of that pair, the wait of the address and the delay of the account, and check that
 * these are kept apart. Expected waits are what is left of a 60-second window that opens with the
 * first event counted in it. In the throttle's settings the first number limits failures per
 * account and the second failures per address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/login_throttle.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = auth::LoginThrottle::Clock;

struct HostCase {
  std::string address, host;
};

TEST(LoginThrottleTest, HostOf) {
  // A bare `::1` must come back whole: cutting at its last colon, as for an IPv4 address with a
  // port, would leave only a colon.
  const std::vector<HostCase> cases = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"[2001:db8::7]:80", "2001:db8::7"},
      {"unknown", "unknown"},
      {"::1", "::1"},
      {"", ""},
      {"10.1.2.3", "10.1.2.3"},
      {"[fd00::9]", "fd00::9"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::HostOf(c.address), c.host) << c.address;
}

TEST(LoginThrottleTest, AccountIsRefusedOnlyToTheAddressThatFailedIt) {
  auth::LoginThrottle throttle({3, 0});
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.1", t0), seconds(0)) << i;
    throttle.RecordFailure("acct", "10.0.0.1", t0 + seconds(i));
  }
  // The window runs from the first failure at t0, not from the last one at t0 + 2, so 60 - 2 = 58
  // seconds remain.
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.1", t0 + seconds(2)), seconds(58));
  // Half a second is left and is rounded up to 1; rounded down it would be 0, which means not
  // refused.
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.1", t0 + milliseconds(59500)), seconds(1));
  // The owner elsewhere, and other accounts from there, are not refused.
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.2", t0 + seconds(2)), seconds(0));
  EXPECT_EQ(throttle.AccountWait("other", "10.0.0.1", t0 + seconds(2)), seconds(0));
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.1", t0 + seconds(60)), seconds(0));
  // A new minute starts with the next failure.
  throttle.RecordFailure("acct", "10.0.0.1", t0 + seconds(61));
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.1", t0 + seconds(61)), seconds(0));
  // Limit 0: addresses are never counted.
  EXPECT_EQ(throttle.AddressWait("10.0.0.1", t0 + seconds(61)), seconds(0));
}

TEST(LoginThrottleTest, AddressCountsEveryFailureAndSuccessEndsOnlyTheAccountCounts) {
  auth::LoginThrottle throttle({2, 3});
  const Clock::time_point t0{};
  // The empty account still counts for the address: with the two failures below it makes the three
  // that the second limit needs.
  throttle.RecordFailure("", "10.0.0.2", t0);  // no such account
  throttle.RecordFailure("acct", "10.0.0.2", t0);
  throttle.RecordFailure("acct", "10.0.0.2", t0);
  EXPECT_EQ(throttle.AddressWait("10.0.0.2", t0), seconds(60));
  EXPECT_EQ(throttle.AddressWait("10.0.0.3", t0), seconds(0));
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.2", t0), seconds(60));
  EXPECT_GT(throttle.AccountDelay("acct", t0), milliseconds(0));
  throttle.RecordSuccess("acct", "10.0.0.2");
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.2", t0), seconds(0));
  EXPECT_EQ(throttle.AccountDelay("acct", t0), milliseconds(0));
  EXPECT_EQ(throttle.AddressWait("10.0.0.2", t0), seconds(60));
}

TEST(LoginThrottleTest, FailuresFromManyAddressesSlowTheAccountDownWithinABound) {
  auth::LoginThrottle throttle({3, 100});
  const Clock::time_point t0{};
  struct Step {
    int failures;  // of the account so far, each from a new address
    milliseconds delay;
  };
  // The delay starts when the failures reach the first limit and doubles up to 2000 ms: with a
  // limit of 3, failure 3 gives 250, 4 gives 500, 5 gives 1000, 6 and more give 2000.
  const std::vector<Step> steps = {
      {0, milliseconds(0)},    {2, milliseconds(0)},     {3, milliseconds(250)},
      {4, milliseconds(500)},  {5, milliseconds(1000)},  {6, milliseconds(2000)},
      {7, milliseconds(2000)}, {40, milliseconds(2000)},
  };
  // Carried over between steps, so a step adds just the missing failures: going from 7 to 40
  // records 33.
  int done = 0;
  for (const auto& step : steps) {
    for (; done < step.failures; ++done) {
      throttle.RecordFailure("acct", "10.1.0." + std::to_string(done), t0);
    }
    EXPECT_EQ(throttle.AccountDelay("acct", t0), step.delay) << step.failures;
    // No address has failed it often enough to be refused.
    EXPECT_EQ(throttle.AccountWait("acct", "10.9.9.9", t0), seconds(0)) << step.failures;
  }
  EXPECT_EQ(throttle.AccountDelay("other", t0), milliseconds(0));
  EXPECT_EQ(throttle.AccountDelay("acct", t0 + seconds(60)), milliseconds(0));
}

TEST(LoginThrottleTest, ZeroTurnsEveryCountOff) {
  auth::LoginThrottle throttle({0, 0});
  const Clock::time_point t0{};
  for (int i = 0; i < 1000; ++i) throttle.RecordFailure("acct", "10.0.0.4", t0);
  EXPECT_EQ(throttle.AccountWait("acct", "10.0.0.4", t0), seconds(0));
  EXPECT_EQ(throttle.AddressWait("10.0.0.4", t0), seconds(0));
  EXPECT_EQ(throttle.AccountDelay("acct", t0), milliseconds(0));
}

TEST(RegistrationLimitTest, CountsPerAddressAndMinute) {
  auth::RegistrationLimit limit(2);
  const Clock::time_point t0{};
  EXPECT_EQ(limit.TryCount("10.0.0.1", t0), seconds(0));
  EXPECT_EQ(limit.TryCount("10.0.0.1", t0 + seconds(10)), seconds(0));
  // `TryCount` asks and counts in one call. This third attempt is over the limit of 2 and gets the
  // rest of the window, 60 - 10 = 50.
  EXPECT_EQ(limit.TryCount("10.0.0.1", t0 + seconds(10)), seconds(50));
  EXPECT_EQ(limit.TryCount("10.0.0.2", t0 + seconds(10)), seconds(0));
  EXPECT_EQ(limit.TryCount("10.0.0.1", t0 + seconds(60)), seconds(0));

  auth::RegistrationLimit none(0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(none.TryCount("10.0.0.1", t0), seconds(0));
}

}  // namespace
