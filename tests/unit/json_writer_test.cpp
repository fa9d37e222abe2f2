/*
 * Compares the exact text json::Writer appends to the caller's string as values, keys and nested
 * containers are written in turn. The writer places the commas itself, also before a Raw piece.
 */
#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace {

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

TEST(JsonWriter, EscapesKeysAndStrings) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("<k>", "a\"b\xFF");
  w.EndObject();
  EXPECT_EQ(out, R"({"\u003ck\u003e":"a\"b\ufffd"})");
}

TEST(JsonWriter, SingleMemberBodies) {
  EXPECT_EQ(json::SingleMember("error", "Authorization is required"),
            R"({"error":"Authorization is required"})");
  EXPECT_EQ(json::SingleMember("message", "<b>"), R"({"message":"\u003cb\u003e"})");
}

}  // namespace
