/*
 * Checks how passwords are hashed, how stored strings are read, and when a login check replaces
 * one. A stored string is either the old 40-character hex digest or an Argon2id string that
 * carries its own parameters and salt. `CheckPassword` takes the password, the stored string and
 * the wanted parameters, and gives a match flag plus an optional new string, which is expected
 * only after a match against the old or a weaker form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/digest.hpp"
#include "auth/password.hpp"

namespace {

// The smallest accepted settings; the tests below make strings under them.
constexpr auth::PasswordParams kParams{19456, 2};
// Cheaper than any setting allows: what an older row might hold.
constexpr auth::PasswordParams kWeak{8192, 1};

TEST(PasswordTest, HashIsAnArgon2idStringWithTheParametersAndAFreshSalt) {
  auto first = auth::HashPassword("correct horse", kParams);
  auto second = auth::HashPassword("correct horse", kParams);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  // Password and parameters are the same, so only a fresh salt can make the two strings differ.
  EXPECT_NE(*first, *second);
  auto params = auth::StoredParams(*first);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->memory_kib, 19456u);
  EXPECT_EQ(params->iterations, 2u);
}

struct LegacyCase {
  std::string text;
  bool legacy;
};

TEST(PasswordTest, LegacyDigestIsFortyLowerCaseHexCharacters) {
  const std::string d = auth::PasswordDigest("password");
  std::string upper = d;
  // Sets a capital letter outright, because the first character may be a digit, which has no upper
  // case.
  upper[0] = 'B';
  const std::vector<LegacyCase> cases = {
      {d, true},
      {upper, false},
      {d.substr(0, 39), false},
      {d + "0", false},
      {"", false},
      {std::string(40, 'g'), false},
      {std::string(40, '0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auth::IsLegacyDigest(c.text), c.legacy);
  }
}

struct ParamsCase {
  std::string text;
  // The test looks at `memory` alone to see whether a result is expected, so set both or leave
  // both empty.
  std::optional<std::uint32_t> memory, iterations;
};

TEST(PasswordTest, StoredParams) {
  // Fields must come in this order and be plain decimal: `m=019456` fails for its leading zero,
  // `m=99999999999` because 32 bits end at 4294967295. Salt and hash may not be empty.
  const std::vector<ParamsCase> cases = {
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", 19456, 2},
      {"$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA", 65536, 3},
      {"$argon2id$v=19$m=19456,t=2,p=4$c2FsdA$aGFzaA", {}, {}},
      {"$argon2i$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", {}, {}},
      {"$argon2id$v=16$m=19456,t=2,p=1$c2FsdA$aGFzaA", {}, {}},
      {"$argon2id$v=19$m=,t=2,p=1$c2FsdA$aGFzaA", {}, {}},
      {"$argon2id$v=19$m=019456,t=2,p=1$c2FsdA$aGFzaA", {}, {}},
      {"$argon2id$v=19$m=99999999999,t=2,p=1$c2FsdA$aGFzaA", {}, {}},
      {"$argon2id$v=19$t=2,m=19456,p=1$c2FsdA$aGFzaA", {}, {}},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$", {}, {}},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA", {}, {}},
      {"$argon2id$v=19$m=19456,t=2,p=1$$aGFzaA", {}, {}},
      {"5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = auth::StoredParams(c.text);
    ASSERT_EQ(got.has_value(), c.memory.has_value());
    // The string was refused as expected; `c.memory` is empty here and must not be dereferenced
    // below.
    if (!got) continue;
    EXPECT_EQ(got->memory_kib, *c.memory);
    EXPECT_EQ(got->iterations, *c.iterations);
  }
}

TEST(PasswordTest, LegacyDigestMatchesAndIsReplaced) {
  const std::string stored = auth::PasswordDigest("old password");
  auto right = auth::CheckPassword("old password", stored, kParams);
  EXPECT_TRUE(right.matches);
  ASSERT_TRUE(right.replacement.has_value());
  EXPECT_TRUE(right.replacement->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // The replacement verifies the same password, and only it.
  EXPECT_TRUE(auth::CheckPassword("old password", *right.replacement, kParams).matches);
  EXPECT_FALSE(auth::CheckPassword("old passworD", *right.replacement, kParams).matches);

  // A replacement after a failed check would, once stored, make the wrong password the valid one.
  auto wrong = auth::CheckPassword("old passworD", stored, kParams);
  EXPECT_FALSE(wrong.matches);
  EXPECT_FALSE(wrong.replacement.has_value());
}

struct CheckCase {
  std::string name;
  std::string password;
  std::string stored;
  bool matches;
  bool replaced;
};

TEST(PasswordTest, CheckArgon2idStrings) {
  const std::string current = *auth::HashPassword("secret pass", kParams);
  const std::string weak = *auth::HashPassword("secret pass", kWeak);
  const std::string stronger = *auth::HashPassword("secret pass", {19456, 3});
  // More memory than `kParams` but one pass fewer: the extra memory does not make up for the
  // missing pass, so a replacement is due.
  const std::string more_memory_fewer_passes = *auth::HashPassword("secret pass", {32768, 1});
  std::string tampered = current;
  // Picks a different character whatever the last one was; always writing `A` would leave some
  // hashes unchanged.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // The last case has a memory figure that fits 32 bits but means almost 4 TiB; it must end as a
  // plain mismatch.
  const std::vector<CheckCase> cases = {
      {"current parameters", "secret pass", current, true, false},
      {"wrong password", "secret pasS", current, false, false},
      {"weaker string is upgraded", "secret pass", weak, true, true},
      {"weaker string, wrong password", "nope nope", weak, false, false},
      {"stronger string is kept", "secret pass", stronger, true, false},
      {"fewer passes is weaker", "secret pass", more_memory_fewer_passes, true, true},
      {"tampered hash", "secret pass", tampered, false, false},
      {"clear text stored", "secret pass", "secret pass", false, false},
      {"empty stored", "secret pass", "", false, false},
      {"over the memory cap", "secret pass",
       "$argon2id$v=19$m=4294967295,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = auth::CheckPassword(c.password, c.stored, kParams);
    EXPECT_EQ(got.matches, c.matches);
    EXPECT_EQ(got.replacement.has_value(), c.replaced);
    if (got.replacement) {
      // The new string uses the wanted memory exactly: 8192 rises to 19456, and 32768 comes down
      // to it.
      EXPECT_EQ(auth::StoredParams(*got.replacement)->memory_kib, kParams.memory_kib);
      EXPECT_TRUE(auth::CheckPassword(c.password, *got.replacement, kParams).matches);
    }
  }
}

}  // namespace
