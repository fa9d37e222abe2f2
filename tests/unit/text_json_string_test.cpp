#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/json_string.hpp"

namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(TextJsonString, QuotesWithTheServiceEscapes) {
  // Expected texts are mostly raw literals, so \n there is a backslash and a letter. The input
  // with an embedded zero byte gives its length, because construction from a plain literal would
  // stop at "a".
  const std::vector<QuoteCase> cases = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong form
      {"\x7F~", "\"\x7F~\""},                                 // DEL needs no escape
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},                   // U+2027 is copied
      {"\xE2\x80", R"("\ufffd\ufffd")"},                      // cut off before its last byte
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::JsonQuote(c.in), c.out) << c.in;
}

TEST(TextJsonString, AppendsAfterWhatIsThere) {
  std::string out = "x:";
  text::AppendJsonString(out, "a\tb");
  text::AppendJsonString(out, "");
  // The prefix stays, and the empty string still adds its own pair of quotes, hence three in a row
  // at the end.
  EXPECT_EQ(out, R"(x:"a\tb""")");
}

}  // namespace
