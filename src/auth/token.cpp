#include "auth/token.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "auth/base64url.hpp"
#include "text/ascii.hpp"
#include "text/json_string.hpp"

namespace auth {
namespace {

constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kParsePrefix = "failed to parse token: ";
// Deeper nesting than this is refused; no real header or claims nest at all.
constexpr std::size_t kMaxJsonDepth = 64;

std::chrono::sys_seconds SystemNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// HMAC of `data` under `key` with the digest named `digest` ("SHA256",
// "SHA384" or "SHA512").
//
// OpenSSL 3 looks algorithms up by name on every one-shot HMAC call, which
// costs more than the HMAC of a token itself. Each thread therefore keeps
// one keyed context per digest and only re-keys it when another key comes.
common::Result<std::string> Hmac(const char* digest, std::span<const unsigned char> key,
                                 std::string_view data) {
  struct Keyed {
    std::string digest;
    std::vector<unsigned char> key;
    EVP_MAC_CTX* ctx = nullptr;
    ~Keyed() {
      EVP_MAC_CTX_free(ctx);
      OPENSSL_cleanse(key.data(), key.size());
    }
  };
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::array<Keyed, 3> cache;
  if (mac == nullptr) return common::Fail("HMAC computation failed");

  Keyed* slot = nullptr;
  for (auto& k : cache) {
    if (k.digest == digest || k.digest.empty()) {
      slot = &k;
      break;
    }
  }
  if (slot == nullptr) return common::Fail("HMAC computation failed");
  if (slot->ctx == nullptr) {
    slot->ctx = EVP_MAC_CTX_new(mac);
    if (slot->ctx == nullptr) return common::Fail("HMAC computation failed");
    slot->digest = digest;
  }
  // An empty key is legal for HMAC; hand over a valid pointer regardless.
  static constexpr unsigned char kNoKey = 0;
  const unsigned char* key_ptr = key.empty() ? &kNoKey : key.data();
  bool same_key = slot->key.size() == key.size() && !slot->key.empty() &&
                  std::equal(key.begin(), key.end(), slot->key.begin());
  int initialised = 0;
  if (same_key) {
    initialised = EVP_MAC_init(slot->ctx, nullptr, 0, nullptr);  // reuses the key
  } else {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    initialised = EVP_MAC_init(slot->ctx, key_ptr, key.size(), params);
    OPENSSL_cleanse(slot->key.data(), slot->key.size());
    slot->key.assign(key.begin(), key.end());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  size_t out_len = 0;
  if (initialised != 1 ||
      EVP_MAC_update(slot->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(slot->ctx, out.data(), &out_len, out.size()) != 1) {
    slot->key.clear();  // start from a fresh key next time
    return common::Fail("HMAC computation failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out_len);
}

enum class Method { kHs256, kHs384, kHs512, kPublicKey, kNone };

std::optional<Method> LookUpMethod(std::string_view alg) {
  if (alg == "HS256") return Method::kHs256;
  if (alg == "HS384") return Method::kHs384;
  if (alg == "HS512") return Method::kHs512;
  if (alg == "none") return Method::kNone;
  static constexpr std::string_view kPublicKeyMethods[] = {
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  for (std::string_view name : kPublicKeyMethods) {
    if (alg == name) return Method::kPublicKey;
  }
  return std::nullopt;
}

// Parses one decoded segment. The parser keeps its own stack, so depth is a
// limit on memory, not on the call stack; anything thrown (allocation
// failure) becomes an error too.
common::Result<boost::json::value> ParseJson(std::string_view text) {
  try {
    boost::json::parse_options opts;
    opts.max_depth = kMaxJsonDepth;
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, opts);
    if (ec) return common::Fail("invalid JSON: " + ec.message());
    return v;
  } catch (const std::exception& e) {
    return common::Fail(std::string("invalid JSON: ") + e.what());
  }
}

common::Error ParseError(const common::Error& inner) {
  return common::Error::Wrap(kParsePrefix, inner);
}
common::Error ParseError(std::string text) { return ParseError(common::Error(std::move(text))); }

// A base64url segment decoded and read as a JSON object; `what` names it in
// the error ("header", "claims").
common::Result<boost::json::value> DecodeObject(std::string_view segment, std::string_view what) {
  auto bytes = Base64UrlDecode(segment);
  if (!bytes) return common::Fail(ParseError(bytes.error()));
  auto value = ParseJson(*bytes);
  if (!value) return common::Fail(ParseError(value.error()));
  if (!value->is_object()) {
    return common::Fail(ParseError(fmt::format("cannot read {}: not a JSON object", what)));
  }
  return value;
}

// The digest the header's "alg" names, or the refusal of that algorithm.
common::Result<const char*> DigestOf(const boost::json::object& header) {
  const boost::json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    return common::Fail(ParseError("signing method (alg) is unspecified."));
  }
  const std::optional<Method> method = LookUpMethod(alg->as_string());
  if (!method) return common::Fail(ParseError("signing method (alg) is unavailable."));
  switch (*method) {
    case Method::kHs256:
      return "SHA256";
    case Method::kHs384:
      return "SHA384";
    case Method::kHs512:
      return "SHA512";
    case Method::kNone:
      return common::Fail(ParseError("'none' signature type is not allowed"));
    case Method::kPublicKey:
      // Only a shared secret is configured; no public key to check against.
      return common::Fail(ParseError("key is of invalid type"));
  }
  return common::Fail(ParseError("signing method (alg) is unavailable."));
}

// Splits, decodes and verifies the token and hands back its claims; every
// failure here is a parse failure.
common::Result<boost::json::object> ParseAndVerify(std::string_view token, const TokenKey& key) {
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return common::Fail(ParseError("token contains an invalid number of segments"));
  }
  const std::string_view header_seg = token.substr(0, dot1);
  // The usual cause of an undecodable header is a client that sent the
  // scheme name in another case.
  if (text::StartsWithIgnoringAsciiCase(token, "bearer ") && !Base64UrlDecode(header_seg)) {
    return common::Fail(ParseError("tokenstring should not contain 'bearer '"));
  }
  auto header = DecodeObject(header_seg, "header");
  if (!header) return std::unexpected(header.error());
  auto claims = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims) return std::unexpected(claims.error());
  auto md = DigestOf(header->as_object());
  if (!md) return std::unexpected(md.error());

  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature) return common::Fail(ParseError(signature.error()));
  auto expected = Hmac(*md, key.Bytes(), token.substr(0, dot2));
  if (!expected) return common::Fail(ParseError(expected.error()));
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return common::Fail(ParseError("signature is invalid"));
  }
  return std::move(claims->as_object());
}

// True if the expiration time, cut to whole seconds toward zero, lies before
// `now`. Integers compare exactly; a (finite) floating value stays floating so
// that a huge one cannot overflow an integer.
bool Expired(const boost::json::value& expiration, std::int64_t now) {
  if (expiration.is_int64()) return expiration.get_int64() < now;
  if (expiration.is_uint64()) {
    return now >= 0 && expiration.get_uint64() < static_cast<std::uint64_t>(now);
  }
  return std::trunc(expiration.get_double()) < static_cast<double>(now);
}

// The last whole second at which Expired(expiration, now) is still false,
// kept within the range of the clock.
std::int64_t GoodThrough(const boost::json::value& expiration) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  if (expiration.is_int64()) return expiration.get_int64();
  if (expiration.is_uint64()) return kLatest;
  const double cut = std::trunc(expiration.get_double());
  if (cut >= 9.2e18) return kLatest;
  if (cut <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cut);
}

std::string_view StripAuthorization(std::string_view text) {
  constexpr std::string_view kBearer = "Bearer ";
  if (text.starts_with(kBearer)) text.remove_prefix(kBearer.size());
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

TokenKey::~TokenKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

common::Result<std::string> CreateJWTToken(std::string_view user_id, const TokenKey& key,
                                           std::chrono::sys_seconds now) {
  std::string claims = "{\"expiration_time\":";
  claims += std::to_string((now + kTokenLifetime).time_since_epoch().count());
  claims += ",\"user_id\":";
  text::AppendJsonString(claims, user_id);
  claims += '}';

  std::string token = Base64UrlEncode(kHeaderJson);
  token += '.';
  token += Base64UrlEncode(claims);
  auto signature = Hmac("SHA256", key.Bytes(), token);
  if (!signature)
    return common::Fail(common::Error::Wrap("error signing token: ", signature.error()));
  token += '.';
  token += Base64UrlEncode(*signature);
  return token;
}

common::Result<std::string> CreateJWTToken(std::string_view user_id, const TokenKey& key) {
  return CreateJWTToken(user_id, key, SystemNow());
}

common::Result<VerifiedToken> VerifyToken(std::string_view authorization_header,
                                          const TokenKey& key, std::chrono::sys_seconds now) {
  auto claims = ParseAndVerify(StripAuthorization(authorization_header), key);
  if (!claims) return common::Fail(claims.error());

  const boost::json::value* user_id = claims->if_contains("user_id");
  if (user_id == nullptr || !user_id->is_string()) {
    return common::Fail("token has no valid user_id claim");
  }
  const boost::json::value* expiration = claims->if_contains("expiration_time");
  // A number too large for a double reads as infinity; such a token must not
  // count as one that never expires.
  if (expiration == nullptr || !expiration->is_number() ||
      (expiration->is_double() && !std::isfinite(expiration->get_double()))) {
    return common::Fail("token has no valid expiration_time claim");
  }
  if (Expired(*expiration, now.time_since_epoch().count())) {
    return common::Fail("token has expired");
  }
  return VerifiedToken{std::string(user_id->as_string()), GoodThrough(*expiration)};
}

common::Result<VerifiedToken> VerifyToken(std::string_view authorization_header,
                                          const TokenKey& key) {
  return VerifyToken(authorization_header, key, SystemNow());
}

common::Result<std::string> ValidateToken(std::string_view authorization_header,
                                          const TokenKey& key, std::chrono::sys_seconds now) {
  auto verified = VerifyToken(authorization_header, key, now);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->user_id);
}

common::Result<std::string> ValidateToken(std::string_view authorization_header,
                                          const TokenKey& key) {
  return ValidateToken(authorization_header, key, SystemNow());
}

std::int64_t TokenClockNow() { return SystemNow().time_since_epoch().count(); }

}  // namespace auth
