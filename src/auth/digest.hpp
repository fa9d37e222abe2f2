// Hex digests and their comparison.
//
// Passwords are never kept as typed: the only stored form is the SHA-1 digest
// of the password bytes, written as 40 lower-case hex characters.
#pragma once

#include <string>
#include <string_view>

namespace auth {

// SHA-1 of `bytes` as 40 lower-case hex characters, high nibble first.
std::string Sha1Hex(std::string_view bytes);

// The stored form of a password: Sha1Hex of its bytes.
std::string PasswordDigest(std::string_view password);

// Compares two digests in time that does not depend on where they differ.
// Texts of different lengths are unequal; only the lengths leak, never the
// content.
bool DigestsEqual(std::string_view a, std::string_view b);

}  // namespace auth
