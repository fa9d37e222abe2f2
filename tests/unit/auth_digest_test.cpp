/*
 * Checks SHA-1 in lower-case hex against known values, that the password digest is this same hash
 * of the password's bytes, and that the comparison of digests accepts only equal texts of equal
 * length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/digest.hpp"

namespace {

struct DigestCase {
  std::string input;
  std::string hex;
};

TEST(DigestTest, Sha1Hex) {
  // The last input has a zero byte in the middle and is built with its length, so hashing must not
  // stop there.
  const std::vector<DigestCase> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(auth::Sha1Hex(c.input), c.hex);
  }
}

TEST(DigestTest, PasswordDigestIsSha1HexOfPassword) {
  EXPECT_EQ(auth::PasswordDigest("password"), "5bc321d213e91c51bdc9f308e3206873acf1293f");
  EXPECT_EQ(auth::PasswordDigest("p\xc3\xa4ss"), auth::Sha1Hex("p\xc3\xa4ss"));
}

struct EqualCase {
  std::string a, b;
  bool equal;
};

TEST(DigestTest, DigestsEqual) {
  const std::string d = auth::PasswordDigest("password");
  std::string last_changed = d;
  // The digest starts with 5 and ends with 8, so writing 0 at either end really changes it.
  last_changed.back() = '0';
  std::string first_changed = d;
  first_changed.front() = '0';
  const std::vector<EqualCase> cases = {
      {d, d, true},
      {"", "", true},
      {d, last_changed, false},
      {d, first_changed, false},
      {d, d.substr(0, 39), false},
      {d, d + "0", false},
      {d, "", false},
      {"", d, false},
  };
  for (const EqualCase& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(auth::DigestsEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
