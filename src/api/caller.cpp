/*
 * Reuses the GuardedUser held in the request's context, and falls back to validating the token or
 * reading the store when it can't serve. Caller turns a failed token into the outcome its route
 * chose; CallerAccount then takes the identifier Caller returned.
 */
#include "api/caller.hpp"

#include <utility>

#include "log/log.hpp"

namespace api {

std::optional<std::string> Caller(const Deps& s, http::Context& ctx, const IfTokenFails& if_fails) {
  const GuardedUser* guarded = ctx.Local<GuardedUser>();
  // The last good second still counts: with good_through 100, a clock of 100 passes and 101 goes
  // on to ValidateToken.
  if (guarded != nullptr && auth::TokenClockNow() <= guarded->good_through) return guarded->id;
  auto id = auth::ValidateToken(ctx.Authorization(), s.token_key);
  if (id) return std::move(*id);
  logging::Printf("{}{}", if_fails.log_prefix, id.error().Text());
  switch (if_fails.then) {
    case IfTokenFails::Then::kNoAnswer:
      break;
    case IfTokenFails::Then::kEmpty400:
      ctx.Status(400);
      break;
    case IfTokenFails::Then::kText400:
      ctx.Text(400, if_fails.text);
      break;
    case IfTokenFails::Then::kGoOnAsNobody:
      // An engaged but empty string, so routes choosing this may dereference the result unchecked.
      return std::string();
    case IfTokenFails::Then::kStatus403:
      ctx.Status(403);
      break;
  }
  return std::nullopt;
}

common::Result<store::UserTable> CallerAccount(const http::Context& ctx, store::Store& store,
                                               const std::string& id) {
  const GuardedUser* guarded = ctx.Local<GuardedUser>();
  // An empty or different identifier must not receive the guarded row, so it is looked up in the
  // store.
  if (guarded != nullptr && guarded->id == id) return guarded->row;
  return store.ReadUser(id);
}

}  // namespace api
