// Message identifiers as clients send them: decimal text.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace api {

// An optional sign and one or more decimal digits, within the signed 64-bit
// range; nothing else (no blanks).
common::Result<std::int64_t> ParseMessageId(std::string_view text);

}  // namespace api
