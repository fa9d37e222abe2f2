// Hex digests and their comparison.
//
// Accounts made before passwords were stored as Argon2id (auth/password.hpp)
// hold the SHA-1 digest of the password bytes, written as 40 lower-case hex
// characters, until their next login replaces it.
#pragma once

#include <string>
#include <string_view>

namespace auth {

// SHA-1 of `bytes` as 40 lower-case hex characters, high nibble first.
std::string Sha1Hex(std::string_view bytes);

// The old stored form of a password: Sha1Hex of its bytes.
std::string PasswordDigest(std::string_view password);

// Compares two digests in time that does not depend on where they differ.
// Texts of different lengths are unequal; only the lengths leak, never the
// content.
bool DigestsEqual(std::string_view a, std::string_view b);

}  // namespace auth
