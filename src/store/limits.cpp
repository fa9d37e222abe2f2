#include "store/limits.hpp"

#include <fmt/format.h>

#include "store/texts.hpp"

namespace store {

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<std::string> FirstTooLong(std::initializer_list<FieldLimit> fields) {
  for (const auto& f : fields) {
    // A text of more bytes than the limit in characters may still fit; one
    // of fewer bytes always does, so most values are never counted.
    if (f.value.size() <= f.max) continue;
    std::size_t length = f.in_bytes ? f.value.size() : CharCount(f.value);
    if (length > f.max) return fmt::format(kTooLongFormat, f.json_name);
  }
  return std::nullopt;
}

}  // namespace store
