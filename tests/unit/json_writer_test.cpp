#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(JsonWriter, QuotesWithTheServiceEscapes) {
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
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, WritesCompactObjectsAndArraysInGivenOrder) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  w.BeginObject();
  w.Member("b", "x");
  w.Member("a", std::int64_t{-7});
  w.Key("c");
  w.BeginObject();
  w.Key("Valid");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.Raw("[1]");
  w.EndArray();
  EXPECT_EQ(out, R"([{"b":"x","a":-7,"c":{"Valid":false}},{},[1]])");
}

TEST(JsonWriter, SingleMemberBodies) {
  EXPECT_EQ(json::SingleMember("error", "Authorization is required"),
            R"({"error":"Authorization is required"})");
  EXPECT_EQ(json::SingleMember("message", "<b>"), R"({"message":"\u003cb\u003e"})");
}

}  // namespace
