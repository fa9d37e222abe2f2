/*
 * Turns decimal text into a signed 64-bit number by building the magnitude unsigned and applying
 * the sign last, which lets the most negative value be reached too.
 */
#include "api/message_id.hpp"

#include <fmt/format.h>

#include "api/texts.hpp"

namespace api {

common::Result<std::int64_t> ParseMessageId(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return common::Fail(fmt::format(kIdInvalidSyntaxFormat, text));
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps the sum from wrapping. With 922337203685477580 read so far
    // and no minus sign, a final 7 still fits, while a final 8 makes the quotient one smaller and
    // is refused.
    if (value > (limit - d) / 10) {
      return common::Fail(fmt::format(kIdOutOfRangeFormat, text));
    }
    value = value * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // -2^63 has no positive counterpart in the signed range.
  return value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
}

}  // namespace api
