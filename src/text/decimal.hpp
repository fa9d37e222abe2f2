// Whole numbers written in decimal.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace text {

// The number `text` spells out, when all of it is decimal digits (after a
// '-' for a signed T) and the value fits T. No blanks, no '+', no base
// prefix; leading zeros are allowed.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace text
