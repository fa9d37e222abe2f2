/*
 * Checks the URL form of base64 without padding in both directions. Fixed pairs and longer runs of
 * bytes are encoded and decoded back, then malformed texts are decoded alone, where the error must
 * name the offset of the offending byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/base64url.hpp"

namespace {

struct EncodeCase {
  std::string bytes;
  std::string text;
};

TEST(Base64UrlTest, EncodeAndDecodeRoundTrip) {
  // The 0xfb 0xff case reaches the two characters that differ from plain base64: its bits split
  // into 62, 63 and 60, which are "-", "_" and "8".
  const std::vector<EncodeCase> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xff\xbf", "-_-_"},
      {std::string("\x00\x00\x00\x01", 4), "AAAAAQ"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auth::Base64UrlEncode(c.bytes), c.text);
    const auto back = auth::Base64UrlDecode(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64UrlTest, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths 0, 37, 74 and so on leave 0, 1 and 2 bytes over when divided by three, so each
  // shape of the last group occurs.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    EXPECT_EQ(*auth::Base64UrlDecode(auth::Base64UrlEncode(part)), part);
  }
}

// An empty want_error means that decoding must succeed and give want.
struct DecodeCase {
  std::string text;
  std::string want;  // decoded bytes when no error
  std::string want_error;
};

TEST(Base64UrlTest, Decode) {
  // "Zh" decodes like "Zg" because only the top two bits of its second character count. A single
  // character left over holds six bits, too few for a byte, and is reported at its own offset: 0
  // for "A", 4 for "AAAAA".
  const std::vector<DecodeCase> cases = {
      // Unused low bits of the last character are ignored.
      {"Zh", "f", ""},
      {"Zm9", "fo", ""},
      {"Zm-", "fo", ""},
      {"Zg=", "", "illegal base64 data at input byte 2"},
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Zm9v=", "", "illegal base64 data at input byte 4"},
      {"A", "", "illegal base64 data at input byte 0"},
      {"AAAAA", "", "illegal base64 data at input byte 4"},
      {"A!AAA", "", "illegal base64 data at input byte 1"},
      {"AA+A", "", "illegal base64 data at input byte 2"},
      {"AA/A", "", "illegal base64 data at input byte 2"},
      {"AA AA", "", "illegal base64 data at input byte 2"},
      {"AAAA\nAA", "", "illegal base64 data at input byte 4"},
      {std::string("AA\0A", 4), "", "illegal base64 data at input byte 2"},
      {"AAAA\xc3\xa9", "", "illegal base64 data at input byte 4"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = auth::Base64UrlDecode(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

}  // namespace
