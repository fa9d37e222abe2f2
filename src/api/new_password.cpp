#include "api/new_password.hpp"

#include <utility>

#include "api/answers.hpp"
#include "auth/password.hpp"
#include "log/log.hpp"

namespace api {

std::optional<auth::HashQueue::Ticket> HashTicketOrBusy(const Deps& s, http::Context& ctx) {
  auto ticket = s.hashing.TryEnter();
  if (!ticket) {
    ctx.Status(503);
    ctx.AddHeader("Retry-After", "1");
  }
  return ticket;
}

common::Result<std::string> HashPassword(const Deps& s, const auth::HashQueue::Ticket& ticket,
                                         std::string_view password) {
  return s.hashing.Run(ticket, [&] { return auth::HashPassword(password, s.password_params); });
}

std::optional<std::string> NewPasswordOrRefuse(const Deps& s, http::Context& ctx,
                                               std::string_view password) {
  auto ticket = HashTicketOrBusy(s, ctx);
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
