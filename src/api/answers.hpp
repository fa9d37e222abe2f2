// Small answers and conversions that several handlers share.
#pragma once

#include <cstdint>
#include <string>

#include "http/context.hpp"

namespace api {

// An internal failure (database, token signing, identifier) that the client
// must not mistake for success: 500 {"error":"internal server error"}.
inline void InternalError(http::Context& ctx) { ctx.Error(500, "internal server error"); }

// Stored gender number as text: "Male", "Female", "NonBinary", or empty.
std::string ConvertGenderToString(std::int8_t gender);

}  // namespace api
