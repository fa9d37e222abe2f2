// Runs in the suite's zone (America/St_Johns, -03:30 and -02:30 in summer).
#include <gtest/gtest.h>

#include <tuple>

#include "common/time.hpp"

namespace {

using namespace std::chrono;

TEST(Time, Rfc3339UsesLocalOffsetAndTrimsTheFraction) {
  common::Time winter = sys_days{2024y / January / 15} + 12h + 0min + 5s + 120ms;
  common::Time summer = sys_days{2024y / July / 1} + 3h;
  // 12:00:05.120 UTC less 3:30 is 08:30:05.12, with the trailing zero dropped.
  EXPECT_EQ(common::Rfc3339(winter), "2024-01-15T08:30:05.12-03:30");
  EXPECT_EQ(common::Rfc3339(summer), "2024-07-01T00:30:00-02:30");
  EXPECT_EQ(common::Rfc3339(common::kZeroTime), "0001-01-01T00:00:00Z");
  // A bare date stands for local midnight, so it carries the winter offset.
  EXPECT_EQ(common::Rfc3339(common::Date{2000y / February / 29}), "2000-02-29T00:00:00-03:30");
}

TEST(Time, LocalRoundTrip) {
  common::Time t = sys_days{2023y / March / 3} + 23h + 59min + 1ms;
  common::LocalTime lt = common::ToLocal(t);
  EXPECT_EQ(
      common::FromLocal(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second, lt.millisecond),
      t);
}

TEST(Time, LocalFieldsRoundTripAcrossAYearOfDaylightSavingChanges) {
  common::Time start = sys_days{2024y / January / 1};
  // 17 and 60 share no factor, so the samples reach each minute of the hour; 366 days cover the
  // leap year 2024 with both clock changes.
  for (common::Time t = start; t < start + days{366}; t += 17min) {
    common::LocalTime lt = common::ToLocal(t);
    common::Time back =
        common::FromLocal(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second, lt.millisecond);
    // Compares local fields, not instants: when clocks go back an hour occurs twice, so `back` may
    // lie an hour from `t` and still show the same fields.
    common::LocalTime again = common::ToLocal(back);
    ASSERT_EQ(std::tie(again.year, again.month, again.day, again.hour, again.minute),
              std::tie(lt.year, lt.month, lt.day, lt.hour, lt.minute))
        << common::Rfc3339(t);
  }
}

TEST(Time, StrictDates) {
  // 2000 is a leap year because 400 divides it, 1900 is not. The text must be zero-padded, with
  // nothing before or after it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2000-02-29", true},   {"1900-02-29", false},   {"2000-02-30", false},
      {"2000-2-3", false},    {"2000-13-01", false},   {"2000-00-10", false},
      {" 2000-01-01", false}, {"2000-01-01\n", false}, {"0001-01-01", true},
      {"20000-01-01", false}, {"2000/01/01", false},   {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(common::ParseDate(text).has_value(), ok) << text;
  }
  EXPECT_EQ(common::DateText(*common::ParseDate("0999-07-04")), "0999-07-04");
}

TEST(Time, ParsesRfc3339) {
  auto t = common::ParseRfc3339("2024-05-01T13:45:09.5+02:00");
  ASSERT_TRUE(t);
  // 13:45:09.5 at +02:00 is 11:45:09.5 UTC.
  EXPECT_EQ(*t, common::Time{sys_days{2024y / May / 1} + 11h + 45min + 9s + 500ms});
  // A blank in place of `T` is refused, and so is a missing offset, without which the instant
  // would be unknown.
  EXPECT_FALSE(common::ParseRfc3339("2024-05-01 13:45:09Z"));
  EXPECT_FALSE(common::ParseRfc3339("2024-05-01T13:45:09"));
}

}  // namespace
