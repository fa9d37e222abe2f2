// Reading the paging parameters of a request's query.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "http/context.hpp"
#include "store/store.hpp"

namespace api {

// A whole number within [min, max], digits only.
std::optional<std::int64_t> ParseBound(std::string_view text, std::int64_t min, std::int64_t max);

// The page of messages that `limit`, `before` and `after` ask for (a limit
// of 1 to 1000, 100 when not given); nothing when none of them is given;
// an error when one is malformed.
common::Result<std::optional<store::MessagePage>> PageFromQuery(const http::Context& ctx);

}  // namespace api
