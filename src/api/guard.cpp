#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {

void AuthMiddlewareHandler(const Services& s, http::Context& ctx) {
  std::string_view header = ctx.Authorization();
  if (header.empty()) {
    ctx.Error(403, kAuthorizationRequired);
    return ctx.Abort();
  }
  auto token = auth::VerifyToken(header, s.token_key);
  if (!token) {
    logging::Printf(kLogGuardTokenFailed, token.error().Text());
    ctx.Status(403);
    return ctx.Abort();
  }
  store::Store store(s.database);
  auto user = store.ReadUser(token->user_id);
  if (!user) {
    logging::Print(std::string(kLogGuardUserGone) + user.error().Text());
    // Only an account that is gone refuses the token; a database that
    // cannot answer is the server's failure, and the client keeps its token.
    if (user.error().Is(common::ErrorKind::kNotFound)) {
      ctx.Status(403);
    } else {
      InternalError(ctx);
    }
    return ctx.Abort();
  }
  ctx.SetLocal(GuardedUser{std::move(token->user_id), token->good_through, std::move(*user)});
}

bool GuardRefusesAtOnce(const Services& s, const http::Context& ctx) {
  std::string_view header = ctx.Authorization();
  return header.empty() || !auth::ValidateToken(header, s.token_key);
}

}  // namespace api
