/*
 * Runs one table of texts through `text::ParseDecimal` as a 32-bit unsigned and as a 64-bit signed
 * integer. A text must be digits from end to end and fit the type, and only the signed reading
 * takes a leading minus.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/decimal.hpp"

namespace {

struct DecimalCase {
  std::string text;
  // `nullopt` means the text is refused. 4294967296 is one past the 32-bit maximum, so it is
  // refused here yet read as signed; "-0" is refused for its sign, although zero would fit.
  std::optional<std::uint32_t> as_unsigned;
  std::optional<std::int64_t> as_signed;
};

TEST(TextDecimal, ReadsWholeTextsOfDigitsThatFit) {
  const std::vector<DecimalCase> cases = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-5", std::nullopt, -5},
      {"-0", std::nullopt, 0},
      {"-", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\xD9\xA1", std::nullopt, std::nullopt},  // a digit outside ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ParseDecimal<std::uint32_t>(c.text), c.as_unsigned) << c.text;
    EXPECT_EQ(text::ParseDecimal<std::int64_t>(c.text), c.as_signed) << c.text;
  }
}

}  // namespace
