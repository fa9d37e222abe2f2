// The resume point of a live feed upgrade URL.
#include <gtest/gtest.h>

#include "http/websocket_session.hpp"

namespace http {
namespace {

// When ok is false, since is only a filler and is not compared.
struct SinceCase {
  std::string_view target;
  bool ok;
  std::optional<std::int64_t> since;
};

// The result has two layers. An empty outer value means the target is refused, as for "since="
// with nothing after it; an empty inner value means no since was given, as for "/ws". INT64_MAX is
// accepted and one more is refused rather than wrapped.
TEST(WebSocketSince, ReadsTheSinceParameterOnly) {
  const SinceCase cases[] = {
      {"/ws", true, std::nullopt},
      {"/ws?", true, std::nullopt},
      {"/ws?since=0", true, 0},
      {"/ws?since=42", true, 42},
      {"/ws?a=1&since=7&b=2", true, 7},
      {"/ws?since=9223372036854775807", true, INT64_MAX},
      {"/ws?sincere=1", true, std::nullopt},
      {"/ws?since=", false, std::nullopt},
      {"/ws?since=-1", false, std::nullopt},
      {"/ws?since=12x", false, std::nullopt},
      {"/ws?since=+1", false, std::nullopt},
      {"/ws?since=9223372036854775808", false, std::nullopt},
      // Escapes are decoded first.
      {"/ws?since=%35", true, 5},
      {"/ws?since=4%32", true, 42},
      {"/ws?since=%2D1", false, std::nullopt},
      {"/ws?since=%3", false, std::nullopt},
      {"/ws?since=%zz", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SinceFromTarget(c.target);
    EXPECT_EQ(got.has_value(), c.ok) << c.target;
    // An empty result must not be dereferenced. A wrong outcome was already reported by the line
    // above, so the loop can go on to the next case.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.since) << c.target;
    }
  }
}

// Sixteen bytes encode to 22 characters and "==", 24 in all. The 17-byte row is also 24 characters
// long, so checking the length alone would accept it.
TEST(WebSocketKey, OnlySixteenBytesInBase64AreAKey) {
  const std::pair<std::string_view, bool> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+w==", true},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ", false},    // padding missing
      {"dGhlIHNhbXBsZSBub25jZQ=", false},   // padding short
      {"dGhlIHNhbXBsZSBub25jZSE=", false},  // 17 bytes
      {"aGVsbG8=", false},                  // 5 bytes
      {"dGhlIHNhbXBsZSBub25j-Q==", false},  // base64url, not base64
      {" dGhlIHNhbXBsZSBub25jZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ===", false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(IsWebSocketKey(key), ok) << key;
}

// Whether a request asks for an upgrade is the session's question; which
// path serves the feed is the route table's (see RouterLiveFeed).
TEST(WebSocketSince, OnlyGetRequestsAskingForAWebSocketAreUpgrades) {
  // Version 11 is how Beast writes HTTP/1.1. Both upgrade headers are set or left out together.
  auto request = [](boost::beast::http::verb verb, bool with_headers) {
    BeastRequest req{verb, "/ws?since=3", 11};
    if (with_headers) {
      req.set(boost::beast::http::field::connection, "Upgrade");
      req.set(boost::beast::http::field::upgrade, "websocket");
    }
    return req;
  };
  EXPECT_TRUE(IsLiveUpgrade(request(boost::beast::http::verb::get, true)));
  EXPECT_FALSE(IsLiveUpgrade(request(boost::beast::http::verb::get, false)));
  EXPECT_FALSE(IsLiveUpgrade(request(boost::beast::http::verb::post, true)));
}

}  // namespace
}  // namespace http
