/*
 * Admits requests to password hashing by ticket and answers those that get none. The hash runs
 * against the ticket, so it cannot start without one. NewPasswordOrRefuse joins both steps; a
 * route with work to do in between, such as registration with its test of the name, takes the
 * ticket and hashes separately.
 */
#include "api/new_password.hpp"

#include <utility>

#include "api/answers.hpp"
#include "auth/password.hpp"
#include "log/log.hpp"

namespace api {

std::optional<auth::HashQueue::Ticket> HashTicketOrBusy(const Deps& s, http::Context& ctx,
                                                        HashPlace place) {
  auto ticket = place == HashPlace::kShared ? s.hashing.TryEnterShared() : s.hashing.TryEnter();
  if (!ticket) {
    ctx.Status(503);
    ctx.AddHeader("Retry-After", "1");
  }
  // An empty ticket means the status and header are already set.
  return ticket;
}

bool RefusedForNow(http::Context& ctx, std::chrono::seconds wait) {
  if (wait.count() <= 0) return false;
  ctx.Status(429);
  ctx.AddHeader("Retry-After", std::to_string(wait.count()));
  return true;
}

common::Result<std::string> HashPassword(const Deps& s, const auth::HashQueue::Ticket& ticket,
                                         std::string_view password) {
  // Run hands back the finished hash, so the captured references need to last only for this call.
  return s.hashing.Run(ticket, [&] { return auth::HashPassword(password, s.password_params); });
}

std::optional<std::string> NewPasswordOrRefuse(const Deps& s, http::Context& ctx,
                                               std::string_view password, HashPlace place) {
  auto ticket = HashTicketOrBusy(s, ctx, place);
  if (!ticket) return std::nullopt;
  auto hashed = HashPassword(s, *ticket, password);
  if (!hashed) {
    logging::Print(hashed.error().Text());
    InternalError(ctx);
    return std::nullopt;
  }
  return std::move(*hashed);
}

}  // namespace api
