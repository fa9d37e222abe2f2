// What handlers are given at construction: the database, the token key, the
// identifier generator, the password hashing and the login throttle.
// Handlers reach for nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/answers.hpp"
#include "auth/hash_queue.hpp"
#include "auth/identifier.hpp"
#include "auth/login_throttle.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "http/context.hpp"
#include "log/log.hpp"
#include "store/records.hpp"

namespace api {

// The account row the guard read for this request, with the identifier its
// token named. Handlers that need exactly this row take it instead of
// reading it a second time within the same request.
struct GuardedUser {
  std::string id;
  store::UserTable row;
};

struct Services {
  db::Database& database;
  const auth::TokenKey& token_key;
  auth::IdGenerator& ids;
  auth::HashQueue& hashing;
  auth::PasswordParams password_params;
  auth::LoginThrottle& login_throttle;

  // The current user's identifier from the request's Authorization header.
  common::Result<std::string> CurrentUser(const http::Context& ctx) const {
    return auth::ValidateToken(ctx.Authorization(), token_key);
  }

  // The caller's identifier; when the token fails, logs `log_prefix`
  // followed by the error and answers 400 with an empty body.
  std::optional<std::string> CallerOrRefuse(http::Context& ctx, std::string_view log_prefix) const {
    auto id = CurrentUser(ctx);
    if (!id) {
      logging::Printf("{}{}", log_prefix, id.error().Text());
      ctx.Status(400);
      return std::nullopt;
    }
    return std::move(*id);
  }

  // A place in the hashing queue; when every place is taken, answers 503
  // with Retry-After: 1 at once and gives none.
  std::optional<auth::HashQueue::Ticket> HashTicketOrBusy(http::Context& ctx) const {
    auto ticket = hashing.TryEnter();
    if (!ticket) {
      ctx.Status(503);
      ctx.AddHeader("Retry-After", "1");
    }
    return ticket;
  }

  // The stored form of a new password, made on a hashing thread.
  common::Result<std::string> HashPassword(const auth::HashQueue::Ticket& ticket,
                                           std::string_view password) const {
    return hashing.Run(ticket, [&] { return auth::HashPassword(password, password_params); });
  }

  // The stored form of a new password; when the hashing queue is full
  // answers 503, when hashing fails logs it and answers 500, and gives none.
  // REQUIRES: no database connection or lock is held (the hash may wait).
  std::optional<std::string> NewPasswordOrRefuse(http::Context& ctx,
                                                 std::string_view password) const {
    auto ticket = HashTicketOrBusy(ctx);
    if (!ticket) return std::nullopt;
    auto hashed = HashPassword(*ticket, password);
    if (!hashed) {
      logging::Print(hashed.error().Text());
      InternalError(ctx);
      return std::nullopt;
    }
    return std::move(*hashed);
  }
};

}  // namespace api
