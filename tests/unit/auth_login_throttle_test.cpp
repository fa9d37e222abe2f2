#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/login_throttle.hpp"

namespace {

using std::chrono::seconds;
using Clock = auth::LoginThrottle::Clock;

struct HostCase {
  std::string address, host;
};

TEST(LoginThrottleTest, HostOf) {
  const std::vector<HostCase> cases = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:5000", "::1"}, {"[2001:db8::7]:80", "2001:db8::7"},
      {"unknown", "unknown"},          {"::1", "::1"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::HostOf(c.address), c.host) << c.address;
}

TEST(LoginThrottleTest, AccountIsRefusedAfterItsLimitUntilTheMinuteEnds) {
  auth::LoginThrottle throttle({3, 0});
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(throttle.AccountWait("acct", t0), seconds(0)) << i;
    throttle.RecordFailure("acct", "10.0.0.1", t0 + seconds(i));
  }
  EXPECT_EQ(throttle.AccountWait("acct", t0 + seconds(2)), seconds(58));
  EXPECT_EQ(throttle.AccountWait("acct", t0 + std::chrono::milliseconds(59500)), seconds(1));
  EXPECT_EQ(throttle.AccountWait("other", t0 + seconds(2)), seconds(0));
  EXPECT_EQ(throttle.AccountWait("acct", t0 + seconds(60)), seconds(0));
  // A new minute starts with the next failure.
  throttle.RecordFailure("acct", "10.0.0.1", t0 + seconds(61));
  EXPECT_EQ(throttle.AccountWait("acct", t0 + seconds(61)), seconds(0));
  // Limit 0: addresses are never counted.
  EXPECT_EQ(throttle.AddressWait("10.0.0.1", t0 + seconds(61)), seconds(0));
}

TEST(LoginThrottleTest, AddressCountsEveryFailureAndSuccessEndsOnlyTheAccountCount) {
  auth::LoginThrottle throttle({2, 3});
  const Clock::time_point t0{};
  throttle.RecordFailure("", "10.0.0.2", t0);  // no such account
  throttle.RecordFailure("acct", "10.0.0.2", t0);
  throttle.RecordFailure("acct", "10.0.0.2", t0);
  EXPECT_EQ(throttle.AddressWait("10.0.0.2", t0), seconds(60));
  EXPECT_EQ(throttle.AddressWait("10.0.0.3", t0), seconds(0));
  EXPECT_EQ(throttle.AccountWait("acct", t0), seconds(60));
  throttle.RecordSuccess("acct");
  EXPECT_EQ(throttle.AccountWait("acct", t0), seconds(0));
  EXPECT_EQ(throttle.AddressWait("10.0.0.2", t0), seconds(60));
}

TEST(LoginThrottleTest, ZeroTurnsBothOff) {
  auth::LoginThrottle throttle({0, 0});
  const Clock::time_point t0{};
  for (int i = 0; i < 1000; ++i) throttle.RecordFailure("acct", "10.0.0.4", t0);
  EXPECT_EQ(throttle.AccountWait("acct", t0), seconds(0));
  EXPECT_EQ(throttle.AddressWait("10.0.0.4", t0), seconds(0));
}

}  // namespace
