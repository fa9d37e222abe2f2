// ASCII letter case: folding and comparing without regard to it. Only A to Z
// and a to z are folded; every other byte, UTF-8 included, compares as is.
#pragma once

#include <string>
#include <string_view>

namespace text {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A to Z turned into a to z.
std::string AsciiLower(std::string_view text);

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

}  // namespace text
