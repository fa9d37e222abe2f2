// Field lengths as the stored-length limits count them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/limits.hpp"

namespace store {
namespace {

struct CountCase {
  std::string text;
  // Expected number of code points, not bytes: the euro sign takes three bytes in the table but
  // counts as 1.
  std::size_t chars;
};

TEST(StoreLimits, CharCountCountsCodePoints) {
  const std::vector<CountCase> cases = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},                   // été
      {"\xE2\x82\xAC", 1},                        // €
      {"\xF0\x9F\x98\x80\xF0\x9F\x91\xBBzq", 4},  // two emoji and two letters
      {std::string(16383, '<'), 16383},
  };
  for (const auto& c : cases) EXPECT_EQ(CharCount(c.text), c.chars) << c.text;
}

// One field checked against one limit. `in_bytes` picks the unit that `max` is measured in, which
// matters only for text outside ASCII: four emoji are 4 characters but 16 bytes, so they pass a
// limit of 4 characters, fail one of 15 bytes and pass one of 16.
struct LimitCase {
  std::string name;
  std::string value;
  std::size_t max;
  bool in_bytes;
  bool refused;
};

TEST(StoreLimits, FirstTooLongRefusesOnlyPastTheLimit) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string four_emoji = emoji + emoji + emoji + emoji;
  const std::vector<LimitCase> cases = {
      {"at the limit", "abcd", 4, false, false},
      {"one past", "abcde", 4, false, true},
      {"emoji counted as characters", four_emoji, 4, false, false},
      {"emoji counted as bytes", four_emoji, 15, true, true},
      {"bytes at the limit", four_emoji, 16, true, false},
      {"empty", "", 0, false, false},
  };
  for (const auto& c : cases) {
    // Every row goes in under the name "field", so the refusal text below can be a fixed string.
    auto refusal = FirstTooLong({{"field", c.value, c.max, c.in_bytes}});
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    // An accepted value yields an empty optional, which must not be dereferenced.
    if (refusal) {
      EXPECT_EQ(*refusal, "failed to validate: field is too long") << c.name;
    }
  }
  // The first field over its limit is named.
  auto first = FirstTooLong({{"a", "ok", 5}, {"b", "toolong", 3}, {"c", "toolong", 3}});
  // ASSERT rather than EXPECT, since it ends the test before the next line dereferences an empty
  // optional. Both b and c have 7 characters against a limit of 3, so only their order decides
  // which is named.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "failed to validate: b is too long");
}

}  // namespace
}  // namespace store
