#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/ascii.hpp"

namespace {

struct FoldCase {
  std::string a;
  std::string b;
  bool equal;        // a and b equal without regard to ASCII case
  bool starts_with;  // a starts with b without regard to ASCII case
};

TEST(TextAscii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(text::AsciiLower("AbC-Z@[`{09"), "abc-z@[`{09");
  EXPECT_EQ(text::AsciiLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // É stays
  EXPECT_EQ(text::AsciiLower(""), "");
  static_assert(text::AsciiLower('Q') == 'q' && text::AsciiLower('q') == 'q');
}

TEST(TextAscii, ComparesWithoutRegardToCase) {
  const std::vector<FoldCase> cases = {
      {"Content-Type", "content-type", true, true},
      {"NON BINARY", "non binary", true, true},
      {"Bearer abc", "bearer ", false, true},
      {"Bear", "bearer ", false, false},
      {"male", "female", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é differ: not ASCII
      {"@", "`", false, false},                // neighbours of the letters
      {"[", "{", false, false},
      {"", "", true, true},
      {"x", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(text::EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(text::StartsWithIgnoringAsciiCase(c.a, c.b), c.starts_with) << c.a << " / " << c.b;
  }
}

}  // namespace
