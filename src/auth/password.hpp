// The stored form of passwords and its check.
//
// New passwords are stored as Argon2id strings in the PHC form
// ("$argon2id$v=19$m=<KiB>,t=<iterations>,p=1$<salt>$<hash>"), each with a
// random salt of its own and the parameters it was made with, so rows made
// under older parameters stay verifiable. Accounts from before that keep
// their unsalted SHA-1 digest (40 lower-case hex characters) until their
// next successful login replaces it.
//
// Every function here is CPU work of tens of milliseconds per Argon2id
// string: callers run them on the hashing threads (auth/hash_queue.hpp),
// never on the I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace auth {

struct PasswordParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
};

// OWASP's minimum for Argon2id (19 MiB, 2 passes, 1 lane): the least new
// hashes are made with, and the default.
inline constexpr PasswordParams kMinPasswordParams{19456, 2};

// The most a stored string may ask for before it is refused unverified
// rather than allowed to take that much memory or time.
inline constexpr std::uint32_t kMaxPasswordMemoryKib = 4u * 1024 * 1024;
inline constexpr std::uint32_t kMaxPasswordIterations = 1000;

// An Argon2id PHC string of `password` under `params`, with a fresh salt.
// Fails only when the memory cannot be had.
common::Result<std::string> HashPassword(std::string_view password, const PasswordParams& params);

// True for the old stored form: exactly 40 lower-case hex characters.
bool IsLegacyDigest(std::string_view stored);

// The memory and iterations a stored Argon2id string names; empty when
// `stored` is not an Argon2id PHC string of version 19 with one lane.
std::optional<PasswordParams> StoredParams(std::string_view stored);

struct PasswordCheck {
  bool matches = false;
  // Set when the password matched a row that should be stored anew (an
  // old SHA-1 digest, or an Argon2id string weaker than `params` in memory
  // or iterations): the replacement string, made under `params`.
  std::optional<std::string> replacement;
};

// Checks `password` against the stored value. SHA-1 digests are compared
// in constant time; Argon2id strings are verified under their own
// parameters. Any other stored text never matches. When the password
// matches but the replacement cannot be made, the check still matches and
// carries no replacement.
PasswordCheck CheckPassword(std::string_view password, std::string_view stored,
                            const PasswordParams& params);

}  // namespace auth
