// The guard's checks one by one, for a route that does the guard's work
// itself so as to read the caller's account together with its own data in
// one round trip. Each answers as the guard does and ends the request when
// its check fails.
#pragma once

#include <optional>

#include "api/deps.hpp"
#include "auth/token.hpp"
#include "common/error.hpp"
#include "http/context.hpp"

namespace api {

// The request's token when it names an account and checks out: without a
// header 403 with {"error":"Authorization is required"}; with a token that
// fails 403 and a log line.
std::optional<auth::VerifiedToken> GuardToken(const Deps& s, http::Context& ctx);

// Logs why the caller's account could not be read and answers 403 when it
// is gone, 500 when the database could not tell.
void RefuseUnreadAccount(http::Context& ctx, const common::Error& read_failure);

// True when the read of the caller's account (alone or with more) succeeded;
// otherwise refuses as RefuseUnreadAccount does.
template <class T>
bool GuardAccount(http::Context& ctx, const common::Result<T>& read) {
  if (read) return true;
  RefuseUnreadAccount(ctx, read.error());
  return false;
}

}  // namespace api
