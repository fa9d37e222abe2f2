// Unpadded base64url (the URL- and file-name-safe alphabet, no '=').
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace auth {

std::string Base64UrlEncode(std::string_view bytes);

// Fails with "illegal base64 data at input byte N", N being the offset of the
// first character that cannot belong to an unpadded encoding: a character
// outside the alphabet ('=' included), or the lone last character of a text
// whose length leaves a remainder of 1 when divided by 4. Bits of the last
// character that fall beyond the final byte are ignored, whatever they are.
common::Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace auth
