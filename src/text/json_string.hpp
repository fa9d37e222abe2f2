// JSON strings as this service writes them, in answer bodies and inside
// tokens alike. Besides the escapes JSON requires, `<`, `>` and `&` become
// \u003c, \u003e and \u0026 (safe inside HTML), U+2028 and U+2029 become
// \u2028 and \u2029 (safe inside JavaScript), and every byte that is not part
// of well-formed UTF-8 becomes \ufffd, so any stored text can be sent. Other
// control characters use the short escapes where JSON has them (\n, \t, ...)
// and \u00XX with lower-case hex otherwise. Clients and signed tokens depend
// on these exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `text` as a JSON string, quotes included, to `out`.
void AppendJsonString(std::string& out, std::string_view text);
// `text` as a JSON string, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace text
