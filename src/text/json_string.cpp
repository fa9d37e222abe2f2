/*
 * Writes a text as a JSON string in one pass. A 256-entry table sorts each byte into copy, escape
 * or multi-byte, and bytes that stay as they are gather in a pending run, appended in one go when
 * an escape interrupts it or the text ends.
 */
#include "text/json_string.hpp"

#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace text {
namespace {

enum class Kind : std::uint8_t { kCopy, kEscape, kMultiByte };

constexpr std::array<Kind, 256> MakeKinds() {
  // Value-initialisation makes every entry kCopy, the enumerator with value 0, so just the
  // exceptions are set below.
  std::array<Kind, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = Kind::kEscape;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) kinds[c] = Kind::kEscape;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = Kind::kMultiByte;
  return kinds;
}
constexpr auto kKinds = MakeKinds();

// The escape of one ASCII byte whose kind is kEscape.
void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
    default:
      break;
  }
  const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

// The escape that replaces the multi-byte sequence of `length` bytes at
// text[at] (0: malformed), or empty when it is copied as it is.
std::string_view MultiByteEscape(std::string_view text, std::size_t at, std::size_t length) {
  if (length == 0) return "\\ufffd";
  // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. A length of 3 already proves that at + 2 lies
  // inside the text.
  if (length == 3 && text[at] == '\xE2' && text[at + 1] == '\x80') {
    if (text[at + 2] == '\xA8') return "\\u2028";
    if (text[at + 2] == '\xA9') return "\\u2029";
  }
  return {};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending bytes that are copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const Kind kind = kKinds[c];
    if (kind == Kind::kCopy) {
      ++i;
      continue;
    }
    std::size_t length = 1;
    std::string_view escape;
    if (kind == Kind::kMultiByte) {
      length = Utf8SequenceLength(text, i);
      escape = MultiByteEscape(text, i, length);
      if (escape.empty()) {
        i += length;
        continue;
      }
      // A malformed byte is consumed alone, so the loop moves on and the next byte is judged
      // afresh.
      length = length == 0 ? 1 : length;
    }
    out.append(text.substr(run, i - run));
    // Multi-byte sequences without an escape have already continued, so an empty escape here means
    // a kEscape byte.
    if (escape.empty()) {
      AppendEscape(out, c);
    } else {
      out += escape;
    }
    i += length;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

}  // namespace text
