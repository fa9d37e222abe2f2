// Bounded fuzzing of the token check: any header text is refused with an
// error text or yields the signed user; nothing crashes.
#include <gtest/gtest.h>

#include "auth/base64url.hpp"
#include "auth/token.hpp"
#include "fuzz_support.hpp"

namespace {

TEST(TokenFuzz, ValidationSurvivesGeneratedHeaders) {
  const auth::TokenKey key("fuzz key");
  // One time serves for signing and for every check, so the outcome does not depend on how long
  // the loop runs.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string good = *auth::CreateJWTToken("d0g8bq9l8s2vb4kkupb0", key, now);
  auto segment = [](std::string_view json) { return auth::Base64UrlEncode(json); };
  // Starting texts for the mutations: a good token in three wrappings, then headers with odd
  // types, an overlong number and deep nesting.
  fuzz::Mutator inputs({
      good,
      "Bearer " + good,
      "\"" + good + "\"",
      segment(R"({"alg":"HS512","typ":"JWT"})") + "." + segment(R"({"user_id":1})") + ".x",
      segment(R"({"alg":"none"})") + "." + segment(R"({"expiration_time":1e400})") + ".",
      segment(
          R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])") +
          "..",
  });
  int accepted = 0;
  for (int i = 0; i < fuzz::kInputs; ++i) {
    std::string header = inputs.Next();
    auto r = auth::ValidateToken(header, key, now);
    if (r) {
      ++accepted;
      // A mutated header may still be accepted, but only for the user who was signed.
      ASSERT_EQ(*r, "d0g8bq9l8s2vb4kkupb0") << header;
    } else {
      ASSERT_FALSE(r.error().Text().empty());
    }
  }
  // Without a single accepted header the loop would have tested refusals only.
  EXPECT_GT(accepted, 0);
}

}  // namespace
