/*
 * Exercises the making and checking of signed login tokens, which are three base64url segments
 * (header, claims, HMAC signature) joined by dots. Helpers sign arbitrary header and claims text,
 * so the tests can present tokens that `CreateJWTToken` would not write, and a table pairs each
 * input with the user or the error text expected. The current time is passed in nearly everywhere,
 * which keeps expiry results repeatable; one test uses the overloads that read the system clock.
 * The last test feeds in mutated, random and deeply nested input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "auth/base64url.hpp"
#include "auth/token.hpp"

namespace {

using namespace std::chrono_literals;
using auth::TokenKey;

constexpr std::string_view kKeyText = "test-signing-key";
constexpr std::string_view kUser = "cl8ts1g0000000000000";
// Base of the expiry numbers below: a token made at this second ends at 1700000000 + 86400 =
// 1700086400.
constexpr std::chrono::sys_seconds kNow{1'700'000'000s};
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

TokenKey Key() { return TokenKey(std::string(kKeyText)); }

// Signs already encoded header and claims segments, so tests can also build
// tokens whose segments are not what the service itself would write.
std::string SignSegments(const std::string& header_seg, const std::string& claims_seg,
                         std::string_view key, const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded segments and the dot between them, not the decoded JSON, so
  // padding added to a segment is signed as it stands and the refusal comes from the decoder.
  const std::string input = header_seg + "." + claims_seg;
  // Sized for the largest digest; `len` then tells how much was written: 32 bytes for SHA-256, 48
  // for SHA-384, 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return input + "." +
         auth::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Signs arbitrary header and claims JSON texts.
std::string Sign(std::string_view header_json, std::string_view claims_json,
                 std::string_view key = kKeyText, const EVP_MD* md = EVP_sha256()) {
  // `md` is independent of the `alg` text in the header, which lets a case pair a header naming
  // HS512 with a SHA-256 signature.
  return SignSegments(auth::Base64UrlEncode(header_json), auth::Base64UrlEncode(claims_json), key,
                      md);
}

// The expiration goes in as raw JSON, so callers can pass `1e300`, `null` or a quoted string. The
// user is not escaped and must hold no quote, backslash or control character.
std::string Claims(std::string_view expiration, std::string_view user = kUser) {
  return std::string(R"({"expiration_time":)") + std::string(expiration) + R"(,"user_id":")" +
         std::string(user) + "\"}";
}

// Ends at second 1700086400, which is long past by the system clock; the test of the clock
// overloads relies on that.
std::string Fresh() { return *auth::CreateJWTToken(kUser, Key(), kNow); }

// Each pass moves `start` just past the next dot. The index must exist in the token: with no dot
// left, `find` gives npos, and npos + 1 wraps to 0, which is the first segment again.
std::string Segment(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  return token.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Changes the last signature character in bits that carry data (the top four
// of its six), so the decoded signature really differs.
std::string TamperLastChar(std::string token) {
  // A 32-byte signature takes 43 characters, and the last one carries only 4 bits of data. XOR
  // with 0x20 flips the highest of its six bits and stays inside the 64 characters: `s` is 44 and
  // becomes 12, `M`.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char& c = token.back();
  c = kAlphabet[kAlphabet.find(c) ^ 0x20];
  return token;
}

struct ValidateCase {
  std::string name;
  std::string input;
  std::string want_user;   // empty: an error is expected
  std::string want_error;  // exact text, or a prefix when prefix_only
  bool prefix_only = false;
  // The fraction cases move this to second 1000 or 1001, to sit on either side of their
  // expiration.
  std::chrono::sys_seconds now = kNow;
};

std::vector<ValidateCase> ValidateCases() {
  const std::string tok = Fresh();
  const std::string exp_ok = "1700086400";
  // `Bearer ` with a capital B and one blank is taken off first, then quotes at both ends. That is
  // why a quoted token after the word passes, while the word inside quotes is still there
  // afterwards and gives this error. With two blanks the second stays and is the illegal byte 0 of
  // the header.
  const std::string bearer_err = "failed to parse token: tokenstring should not contain 'bearer '";
  // Exactly three segments are required. `Bearer` alone has no blank after it, so it is not taken
  // for the prefix and counts as a single segment.
  const std::string segments_err =
      "failed to parse token: token contains an invalid number of segments";
  // The header's `alg` picks the digest, so a SHA-256 signature under an HS512 header ends here
  // although the key is right. An empty signature decodes without error to zero bytes and fails
  // here too.
  const std::string bad_sig = "failed to parse token: signature is invalid";
  // Unexpired and well formed, so in the `alg` cases only the header can cause the refusal.
  const std::string good_claims = Claims(exp_ok);
  // Byte offsets in the base64 errors count within the segment, not the whole token. The padded
  // header has 28 bytes, hence 38 characters, and its first `=` is byte 38; the padded claims have
  // 44 bytes and 59 characters; a signature has 32 bytes and 43 characters.
  const std::string hdr = auth::Base64UrlEncode(kHs256Header);
  // Opens a thousand arrays and closes none, which must come back as an ordinary JSON error.
  const std::string nested(1000, '[');
  // A token is still good in its expiration second: 1700000000 passes at `kNow`, 1699999999 does
  // not. Fractions are cut off, so 1000.9 counts as 1000, good at 1000 and expired at 1001. 1e300
  // fits a double and is accepted as far in the future; 1e400 does not fit and is refused as a
  // claim. The standard `exp` and `nbf` claims play no part.
  return {
      {"bare", tok, std::string(kUser), ""},
      {"quoted", "\"" + tok + "\"", std::string(kUser), ""},
      {"bearer", "Bearer " + tok, std::string(kUser), ""},
      {"bearer_quoted", "Bearer \"" + tok + "\"", std::string(kUser), ""},
      {"many_quotes", "\"\"\"" + tok + "\"\"", std::string(kUser), ""},
      {"lower_bearer", "bearer " + tok, "", bearer_err},
      {"bearer_inside_quotes", "\"Bearer " + tok + "\"", "", bearer_err},
      {"upper_bearer", "BEARER " + tok, "", bearer_err},
      {"bearer_two_blanks", "Bearer  " + tok, "",
       "failed to parse token: illegal base64 data at input byte 0"},
      {"empty", "", "", segments_err},
      {"bearer_alone", "Bearer", "", segments_err},
      {"two_segments", "a.b", "", segments_err},
      {"four_segments", tok + ".x", "", segments_err},
      {"tampered_signature", TamperLastChar(tok), "", bad_sig},
      {"empty_signature", tok.substr(0, tok.rfind('.') + 1), "", bad_sig},
      {"other_key", Sign(kHs256Header, good_claims, "another-key"), "", bad_sig},
      {"hs384", Sign(R"({"alg":"HS384","typ":"JWT"})", good_claims, kKeyText, EVP_sha384()),
       std::string(kUser), ""},
      {"hs512", Sign(R"({"alg":"HS512","typ":"JWT"})", good_claims, kKeyText, EVP_sha512()),
       std::string(kUser), ""},
      {"hs512_header_sha256_signature", Sign(R"({"alg":"HS512","typ":"JWT"})", good_claims), "",
       bad_sig},
      {"alg_none", Sign(R"({"alg":"none","typ":"JWT"})", good_claims), "",
       "failed to parse token: 'none' signature type is not allowed"},
      {"alg_rs256", Sign(R"({"alg":"RS256","typ":"JWT"})", good_claims), "",
       "failed to parse token: key is of invalid type"},
      {"alg_es512", Sign(R"({"alg":"ES512"})", good_claims), "",
       "failed to parse token: key is of invalid type"},
      {"alg_eddsa", Sign(R"({"alg":"EdDSA"})", good_claims), "",
       "failed to parse token: key is of invalid type"},
      {"alg_missing", Sign(R"({"typ":"JWT"})", good_claims), "",
       "failed to parse token: signing method (alg) is unspecified."},
      {"alg_number", Sign(R"({"alg":256})", good_claims), "",
       "failed to parse token: signing method (alg) is unspecified."},
      {"alg_unknown", Sign(R"({"alg":"XX1","typ":"JWT"})", good_claims), "",
       "failed to parse token: signing method (alg) is unavailable."},
      {"alg_lower_case", Sign(R"({"alg":"hs256"})", good_claims), "",
       "failed to parse token: signing method (alg) is unavailable."},
      {"expired_one_second", Sign(kHs256Header, Claims("1699999999")), "", "token has expired"},
      {"expires_now", Sign(kHs256Header, Claims("1700000000")), std::string(kUser), ""},
      {"fraction_truncated_valid", Sign(kHs256Header, Claims("1000.9")), std::string(kUser), "",
       false, std::chrono::sys_seconds{1000s}},
      {"fraction_truncated_expired", Sign(kHs256Header, Claims("1000.9")), "", "token has expired",
       false, std::chrono::sys_seconds{1001s}},
      {"exponent_form", Sign(kHs256Header, Claims("1.7000864e9")), std::string(kUser), ""},
      {"huge_expiration", Sign(kHs256Header, Claims("1e300")), std::string(kUser), ""},
      {"other_claims_ignored",
       Sign(kHs256Header,
            R"({"exp":1,"nbf":9999999999,"expiration_time":1700086400,"user_id":"u1"})"),
       "u1", ""},
      {"header_padded",
       SignSegments(auth::Base64UrlEncode(R"({"alg":"HS256", "typ":"JWT"})") + "==",
                    auth::Base64UrlEncode(good_claims), kKeyText),
       "", "failed to parse token: illegal base64 data at input byte 38"},
      {"claims_padded",
       SignSegments(hdr, auth::Base64UrlEncode(Claims(exp_ok, "u")) + "=", kKeyText), "",
       "failed to parse token: illegal base64 data at input byte 59"},
      {"signature_padded", tok + "=", "",
       "failed to parse token: illegal base64 data at input byte 43"},
      {"header_bad_char", "eyJ!" + tok.substr(4), "",
       "failed to parse token: illegal base64 data at input byte 3"},
      {"header_not_json", Sign("not json", good_claims), "",
       "failed to parse token: invalid JSON: ", true},
      {"header_array", Sign(R"(["HS256"])", good_claims), "",
       "failed to parse token: cannot read header: not a JSON object"},
      {"claims_not_json", Sign(kHs256Header, R"({"user_id":)"), "",
       "failed to parse token: invalid JSON: ", true},
      {"claims_array", Sign(kHs256Header, "[1,2]"), "",
       "failed to parse token: cannot read claims: not a JSON object"},
      {"claims_deeply_nested", Sign(kHs256Header, nested), "",
       "failed to parse token: invalid JSON: ", true},
      {"user_id_missing", Sign(kHs256Header, R"({"expiration_time":1700086400})"), "",
       "token has no valid user_id claim"},
      {"user_id_number", Sign(kHs256Header, R"({"expiration_time":1700086400,"user_id":7})"), "",
       "token has no valid user_id claim"},
      {"expiration_missing", Sign(kHs256Header, R"({"user_id":"u1"})"), "",
       "token has no valid expiration_time claim"},
      {"expiration_string", Sign(kHs256Header, Claims("\"1700086400\"")), "",
       "token has no valid expiration_time claim"},
      {"expiration_out_of_range", Sign(kHs256Header, Claims("1e400")), "",
       "token has no valid expiration_time claim"},
      {"expiration_null", Sign(kHs256Header, Claims("null")), "",
       "token has no valid expiration_time claim"},
  };
}

TEST(ValidateTokenTest, Cases) {
  const TokenKey key = Key();
  for (const ValidateCase& c : ValidateCases()) {
    SCOPED_TRACE(c.name);
    const auto got = auth::ValidateToken(c.input, key, c.now);
    if (c.want_error.empty()) {
      // An ASSERT ends the whole test, so the cases after a failing one do not run; the other
      // branches record the failure and go on.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want_user);
    } else if (got.has_value()) {
      ADD_FAILURE() << "accepted, user " << *got;
    } else if (c.prefix_only) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want_error)) << got.error().Text();
      // The text must go on after the prefix, so a message that lost the parser's detail fails.
      EXPECT_GT(got.error().Text().size(), c.want_error.size());
    } else {
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

// The last second a token counts as unexpired agrees with the check itself:
// still good at that second, expired one second later.
TEST(VerifyTokenTest, GoodThroughIsTheLastUnexpiredSecond) {
  const TokenKey key = Key();
  struct Case {
    std::string expiration;
    std::int64_t good_through;
  };
  // 18446744073709551615 is 2^64 - 1, above the int64 limit of 9223372036854775807, so the result
  // is held at that limit; converting such a double directly would be undefined behaviour.
  // 1700000005.9 is cut to 1700000005.
  const std::vector<Case> cases = {
      {"1700000000", 1'700'000'000},
      {"1700000005.9", 1'700'000'005},
      {"1.7000864e9", 1'700'086'400},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration);
    const std::string token = Sign(kHs256Header, Claims(c.expiration));
    auto got = auth::VerifyToken(token, key, kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->user_id, kUser);
    EXPECT_EQ(got->good_through, c.good_through);
    // Adding a second to the largest value would overflow, so the capped cases stop here.
    if (c.good_through < std::numeric_limits<std::int64_t>::max()) {
      const std::chrono::sys_seconds last{std::chrono::seconds(c.good_through)};
      EXPECT_TRUE(auth::ValidateToken(token, key, last).has_value());
      EXPECT_FALSE(auth::ValidateToken(token, key, last + 1s).has_value());
    }
  }
}

// A fixed text catches what a round trip hides, such as the same mistake made in both signing and
// checking.
TEST(CreateJWTTokenTest, MatchesIndependentlyComputedToken) {
  // Computed with an unrelated HMAC and base64 implementation.
  EXPECT_EQ(Fresh(),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHBpcmF0aW9uX3RpbWUiOjE3MDAwODY0MDAsInVzZXJfaWQiOiJjbDh0czFnMDAwMDAwMDAwMDAwMCJ9."
            "Jsus4b4cpkT2Adhq13k0-ly9UM3azF4nNtYXvfrq83s");
}

TEST(CreateJWTTokenTest, SegmentsDecodeToExactJson) {
  const std::string tok = Fresh();
  EXPECT_EQ(*auth::Base64UrlDecode(Segment(tok, 0)), R"({"alg":"HS256","typ":"JWT"})");
  // Comparing bytes also fixes the order of the claims and the absence of blanks; a change in
  // either would change the signature and so the whole token.
  EXPECT_EQ(*auth::Base64UrlDecode(Segment(tok, 1)),
            R"({"expiration_time":1700086400,"user_id":"cl8ts1g0000000000000"})");
  EXPECT_EQ(auth::Base64UrlDecode(Segment(tok, 2))->size(), 32u);
}

// The claims hold just the expiration and the user, with no random part, so two tokens for one
// user differ only if their seconds do.
TEST(CreateJWTTokenTest, SameUserSameSecondGivesSameToken) {
  EXPECT_EQ(*auth::CreateJWTToken(kUser, Key(), kNow), *auth::CreateJWTToken(kUser, Key(), kNow));
  EXPECT_NE(*auth::CreateJWTToken(kUser, Key(), kNow),
            *auth::CreateJWTToken(kUser, Key(), kNow + 1s));
}

TEST(CreateJWTTokenTest, ValidForExactlyOneDay) {
  const std::string tok = Fresh();
  EXPECT_EQ(*auth::ValidateToken(tok, Key(), kNow + 86400s), kUser);
  const auto late = auth::ValidateToken(tok, Key(), kNow + 86401s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "token has expired");
}

TEST(CreateJWTTokenTest, EscapesUserIdAndRoundTrips) {
  // Broken UTF-8 is replaced byte by byte, not sequence by sequence: the third group has 1 + 2 + 3
  // = 6 bad bytes and gives six U+FFFD, and the cut-short sequence at the end gives two more.
  const std::string user =
      "a\"b\\c\b\f\n\r\t\x01\x1f<>&"
      "\xe2\x80\xa8\xe2\x80\xa9"  // U+2028, U+2029
      "\xc3\xa9\xf0\x9f\x98\x80"  // valid two- and four-byte sequences
      "\xff\xc0\x80\xed\xa0\x80"  // stray byte, overlong NUL, surrogate
      "z\x7f\xe2\x82";            // DEL, then a sequence cut short
  const std::string tok = *auth::CreateJWTToken(user, Key(), kNow);
  EXPECT_EQ(*auth::Base64UrlDecode(Segment(tok, 1)),
            "{\"expiration_time\":1700086400,\"user_id\":\""
            "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\\u003c\\u003e\\u0026"
            "\\u2028\\u2029"
            "\xc3\xa9\xf0\x9f\x98\x80"
            "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"
            "z\x7f\\ufffd\\ufffd\"}");
  // The user comes back unchanged except for the bad bytes, each of which is now EF BF BD, the
  // UTF-8 form of U+FFFD. The original bytes cannot be recovered.
  EXPECT_EQ(*auth::ValidateToken(tok, Key(), kNow),
            "a\"b\\c\b\f\n\r\t\x01\x1f<>&\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x98\x80"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "z\x7f\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TokenTest, SystemClockOverloadsAgree) {
  const auto tok = auth::CreateJWTToken(kUser, Key());
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(*auth::ValidateToken("Bearer " + *tok, Key()), kUser);
  // A token made long ago has expired by the system clock.
  const auto old = auth::ValidateToken(Fresh(), Key());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Text(), "token has expired");
}

TEST(TokenTest, EmptyKeyStillSignsAndVerifies) {
  const TokenKey empty{std::string()};
  const auto tok = auth::CreateJWTToken(kUser, empty, kNow);
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(*auth::ValidateToken(*tok, empty, kNow), kUser);
  EXPECT_FALSE(auth::ValidateToken(*tok, Key(), kNow).has_value());
}

// Garbage and mutated tokens must only ever produce errors (the sanitizers
// watch for anything worse).
TEST(ValidateTokenTest, SurvivesGarbage) {
  // The fixed seed gives the same edits on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string tok = Fresh();
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string input = tok;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Since C++17 the right side of an assignment is evaluated first, so the byte is drawn
      // before the position and the sequence does not depend on the compiler.
      input[rng() % input.size()] = static_cast<char>(rng() % 256);
    }
    // An edit can write the byte that was already there; such a round holds a valid token and must
    // not be counted as accepted.
    if (input == tok) continue;
    if (auth::ValidateToken(input, Key(), kNow).has_value()) ++accepted;
  }
  // Only an edit confined to the two unused low bits of the last signature
  // character can leave the token valid; everything else is refused.
  EXPECT_LT(accepted, 10);

  // One MiB of random bytes, zero bytes among them, so the length has to come from the string and
  // not from a terminator.
  std::string binary(1 << 20, '\0');
  for (char& ch : binary) ch = static_cast<char>(rng() % 256);
  binary[1000] = '.';
  binary[500000] = '.';
  EXPECT_FALSE(auth::ValidateToken(binary, Key(), kNow).has_value());

  // The signature is right and the claims expired at second 1, yet the expected error is about
  // JSON: the header is parsed before expiry is judged. An object must start with a quoted key, so
  // the second brace is already invalid.
  const std::string deep_header = SignSegments(auth::Base64UrlEncode(std::string(100000, '{')),
                                               auth::Base64UrlEncode(Claims("1")), kKeyText);
  const auto deep = auth::ValidateToken(deep_header, Key(), kNow);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().Text().starts_with("failed to parse token: invalid JSON: "));
}

}  // namespace
