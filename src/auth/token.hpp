// Signed access tokens: compact JSON Web Tokens signed with HMAC.
//
// A token is base64url(header) "." base64url(claims) "." base64url(signature)
// with the header {"alg":"HS256","typ":"JWT"} and the claims
// {"expiration_time":<seconds since 1970>,"user_id":"<id>"}; it is good for
// one day from the moment it is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace auth {

// The signing key (the bytes of the TOKEN_KEY setting). It can be handed to
// HMAC but never printed: there is no stream operator and no text accessor.
class TokenKey {
 public:
  explicit TokenKey(std::string bytes) : bytes_(std::move(bytes)) {}
  TokenKey(const TokenKey&) = default;
  TokenKey& operator=(const TokenKey&) = default;
  TokenKey(TokenKey&&) noexcept = default;
  TokenKey& operator=(TokenKey&&) noexcept = default;
  ~TokenKey();

  std::span<const unsigned char> Bytes() const {
    return {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string bytes_;
};

// How long a new token stays valid.
inline constexpr std::chrono::seconds kTokenLifetime{86400};

common::Result<std::string> CreateJWTToken(std::string_view user_id, const TokenKey& key,
                                           std::chrono::sys_seconds now);
common::Result<std::string> CreateJWTToken(std::string_view user_id, const TokenKey& key);

// Checks an Authorization header value and returns the user id it carries.
// A leading "Bearer " and any double quotes around the token are dropped
// first. Failures to read or verify the token start with
// "failed to parse token: "; a verified token without proper claims gives
// "token has no valid user_id claim" or "token has no valid expiration_time
// claim", and one whose expiration time lies before `now` gives
// "token has expired".
common::Result<std::string> ValidateToken(std::string_view authorization_header,
                                          const TokenKey& key, std::chrono::sys_seconds now);
common::Result<std::string> ValidateToken(std::string_view authorization_header,
                                          const TokenKey& key);

// What ValidateToken checks, with the last second (since 1970) at which the
// token still counts as unexpired, so that a later check of the same token
// needs only the clock.
struct VerifiedToken {
  std::string user_id;
  std::int64_t good_through = 0;
};
common::Result<VerifiedToken> VerifyToken(std::string_view authorization_header,
                                          const TokenKey& key, std::chrono::sys_seconds now);
common::Result<VerifiedToken> VerifyToken(std::string_view authorization_header,
                                          const TokenKey& key);
// The current time as tokens count it: whole seconds since 1970.
std::int64_t TokenClockNow();

}  // namespace auth
