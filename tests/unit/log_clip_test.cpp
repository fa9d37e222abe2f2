/*
 * Checks how logging::Clip makes a value fit for one log line: control characters become visible
 * escapes and long text is cut with a note of what was left out.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace {

struct ClipCase {
  std::string text;
  std::size_t limit;
  std::string shown;
};

// The limit and the note count bytes: 2000 less 1024 leaves 976. A backslash already in the text
// is not doubled.
TEST(LogClip, EscapesControlsAndCutsLongValues) {
  const std::vector<ClipCase> cases = {
      {"plain text", 1024, "plain text"},
      {"two\nlines", 1024, "two\\nlines"},
      {"cr\r tab\t", 1024, "cr\\r tab\\t"},
      {"\x1b[31mred", 1024, "\\x1b[31mred"},
      {std::string("nul\0end", 7), 1024, "nul\\x00end"},
      {"del\x7f", 1024, "del\\x7f"},
      {"c1 \xC2\x9B", 1024, "c1 \\u009b"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", 1024, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"back\\slash", 1024, "back\\slash"},
      {std::string(2000, 'a'), 1024, std::string(1024, 'a') + "…[976 more bytes]"},
      {"abcdef", 3, "abc…[3 more bytes]"},
      // Never cut inside a character: the whole "é" moves to the part left out.
      {"ab\xC3\xA9", 3, "ab…[2 more bytes]"},
      {"", 1024, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::Clip(c.text, c.limit), c.shown) << c.text.substr(0, 40);
  }
}

}  // namespace
