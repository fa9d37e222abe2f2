// What handlers are given at construction: the database, the token key, the
// identifier generator, the password hashing and the login throttle.
// Handlers reach for nothing else.
#pragma once

#include <cstdint>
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
#include "store/store.hpp"

namespace api {

// The account row the guard read for this request, with the identifier its
// token named. Handlers that need exactly this row take it instead of
// reading it a second time within the same request.
struct GuardedUser {
  std::string id;
  std::int64_t good_through = 0;  // the token's last unexpired second
  store::UserTable row;
};

// What a route does when the caller's token fails: the error is logged
// after `log_prefix`, then the request ends without an answer, with 400 and
// an empty body, with 400 and the text `text`, or goes on with an empty
// caller identifier (which then matches no account).
struct IfTokenFails {
  enum class Then { kNoAnswer, kEmpty400, kText400, kGoOnAsNobody };
  std::string_view log_prefix;
  Then then;
  std::string_view text = {};
};

struct Services {
  db::Database& database;
  const auth::TokenKey& token_key;
  auth::IdGenerator& ids;
  auth::HashQueue& hashing;
  auth::PasswordParams password_params;
  auth::LoginThrottle& login_throttle;

  // The caller's identifier from the request's Authorization header. The
  // guard let the request in, so this fails only for a token that expired in
  // between; `if_fails` says what the route does then. The guard's check of
  // the same header is reused: only its expiry is looked at again.
  std::optional<std::string> Caller(http::Context& ctx, const IfTokenFails& if_fails) const;

  // The account of caller `id`: the row the guard read for this request,
  // or, when there is none, the row as read now (without the password).
  common::Result<store::UserTable> CallerAccount(const http::Context& ctx, store::Store& store,
                                                 const std::string& id) const;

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
