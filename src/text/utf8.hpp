// UTF-8 validity. Well-formed means what RFC 3629 allows: no overlong forms,
// no encoded surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Bytes of the well-formed sequence that starts at text[at] (1 to 4), or 0
// when none starts there (a stray continuation byte, a cut-off or malformed
// sequence). REQUIRES: at < text.size().
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

// `text` with each byte that is not part of a well-formed sequence replaced
// by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace text
