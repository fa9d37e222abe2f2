#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace {

struct Utf8Case {
  std::string in;
  std::size_t first_length;  // of the sequence at the first byte
  std::string sanitized;
};

// `n` times U+FFFD.
std::string Replaced(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

TEST(TextUtf8, KnowsWellFormedSequencesAndReplacesTheRest) {
  const std::vector<Utf8Case> cases = {
      {"a", 1, "a"},
      {std::string("\0", 1), 1, std::string("\0", 1)},
      {"\xC3\xA9", 2, "\xC3\xA9"},
      {"\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},    // U+10FFFF
      {"\xEF\xBF\xBD", 3, "\xEF\xBF\xBD"},            // U+FFFD itself
      {"\x80", 0, Replaced(1)},                       // stray continuation byte
      {"\xC0\xAF", 0, Replaced(2)},                   // overlong two-byte form
      {"\xC1\xBF", 0, Replaced(2)},                   // overlong two-byte form
      {"\xE0\x9F\xBF", 0, Replaced(3)},               // overlong
      {"\xED\xA0\x80", 0, Replaced(3)},               // surrogate
      {"\xF0\x8F\xBF\xBF", 0, Replaced(4)},           // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, Replaced(4)},           // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, Replaced(4)},           // no such lead byte
      {"\xC3", 0, Replaced(1)},                       // cut off
      {"\xE2\x82", 0, Replaced(2)},                   // cut off
      {"\xC3(", 0, Replaced(1) + "("},                // continuation missing
      {"\xFF\xC3\xA9", 0, Replaced(1) + "\xC3\xA9"},  // only the bad byte goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::Utf8SequenceLength(c.in, 0), c.first_length) << testing::PrintToString(c.in);
    EXPECT_EQ(text::SanitizeUtf8(c.in), c.sanitized) << testing::PrintToString(c.in);
  }
}

TEST(TextUtf8, LengthLooksOnlyFromTheGivenByte) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(text::Utf8SequenceLength(text, 1), 2u);
  EXPECT_EQ(text::Utf8SequenceLength(text, 2), 0u);  // inside a sequence
  EXPECT_EQ(text::Utf8SequenceLength(text, 3), 3u);
  EXPECT_EQ(text::Utf8SequenceLength(text.substr(0, 5), 3), 0u);  // cut off by the view
}

}  // namespace
