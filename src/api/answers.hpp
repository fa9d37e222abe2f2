// Small answers and conversions that several handlers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/texts.hpp"
#include "http/context.hpp"
#include "log/log.hpp"

namespace api {

// An internal failure (database, token signing, identifier) that the client
// must not mistake for success: 500 {"error":"internal server error"}.
inline void InternalError(http::Context& ctx) { ctx.Error(500, kInternalServerError); }

// A failure of the database itself (a statement or lock wait out of time, a
// lost link, a deadlock, a server shutting down) is the server's, never the
// client's: answers 500 and returns true. A refusal of the data (a foreign
// or unique key, a trigger's SIGNAL) returns false, and the route answers it
// as its own.
inline bool AnsweredAsDatabaseFailure(http::Context& ctx, const common::Error& e) {
  if (!e.IsDatabaseFailure()) return false;
  InternalError(ctx);
  return true;
}

// An error's text as a client may read it: the database's own words (which
// name the schema and its constraints) are left to the log and replaced by
// "user not found" for a row that names no user, "database error" otherwise.
inline std::string ClientText(const common::Error& e) {
  return e.TextWithDatabaseCauseAs(e.Is(common::ErrorKind::kForeignKey) ? kUserNotFound
                                                                        : kDatabaseError);
}

// Binds the request body into `record`. On failure the binding has fixed
// the status 400; this logs `log_prefix` followed by the binding's error and
// returns false, and the handler ends.
template <class R>
bool BindOrLog(http::Context& ctx, R& record, std::string_view log_prefix) {
  auto bound = ctx.Bind(record);
  if (!bound) logging::Printf("{}{}", log_prefix, bound.error().Text());
  return bound.has_value();
}

// Stored gender number as text: "Male", "Female", "NonBinary", or empty.
std::string ConvertGenderToString(std::int8_t gender);

}  // namespace api
