// The largest values the service stores, and the counting they are measured
// with. Every write path checks its fields against these before any database
// work, so an over-long value never reaches the database; rows stored before
// the limits existed are still read and served unchanged.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// Lengths in characters (Unicode code points of the UTF-8 text) unless the
// name says bytes.
inline constexpr std::size_t kMaxUsernameChars = 64;
inline constexpr std::size_t kMaxPersonNameChars = 64;  // first and last names
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxChatNameChars = 128;
// Also keeps every message well below the database's packet size.
inline constexpr std::size_t kMaxMessageChars = 16383;
// Entries of one group creation request, duplicates included.
inline constexpr std::size_t kMaxGroupMembers = 1000;

// Code points of a UTF-8 text: every byte that does not continue a sequence.
std::size_t CharCount(std::string_view text);

// One field to check: its JSON name, its value and its limit.
struct FieldLimit {
  std::string_view json_name;
  std::string_view value;
  std::size_t max;
  bool in_bytes = false;
};

// The refusal for the first field over its limit, as the client reads it:
// "failed to validate: <field> is too long"; nothing when all fit.
std::optional<std::string> FirstTooLong(std::initializer_list<FieldLimit> fields);

}  // namespace store
