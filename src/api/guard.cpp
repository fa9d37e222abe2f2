/*
 * Refuses a request whose token does not verify or whose account cannot be read, before its
 * handler does any work. The middleware chains the steps: the token is verified from the header
 * alone, then the account is read, and what both gave is left in the request's locals. A step that
 * fails has already answered and aborted, so its caller just returns.
 */
#include "api/guard.hpp"

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {

std::optional<auth::VerifiedToken> GuardToken(const Deps& s, http::Context& ctx) {
  std::string_view header = ctx.Authorization();
  if (header.empty()) {
    ctx.Error(403, kAuthorizationRequired);
    ctx.Abort();
    return std::nullopt;
  }
  auto token = auth::VerifyToken(header, s.token_key);
  if (!token) {
    logging::Printf(kLogGuardTokenFailed, token.error().Text());
    ctx.Status(403);
    ctx.Abort();
    return std::nullopt;
  }
  return std::move(*token);
}

void RefuseUnreadAccount(http::Context& ctx, const common::Error& read_failure) {
  logging::Print(std::string(kLogGuardUserGone) + read_failure.Text());
  // Only an account that is gone refuses the token; a database that cannot
  // answer is the server's failure, and the client keeps its token.
  if (read_failure.Is(common::ErrorKind::kNotFound)) {
    ctx.Status(403);
  } else {
    InternalError(ctx);
  }
  ctx.Abort();
}

void AuthMiddlewareHandler(const Deps& s, http::Context& ctx) {
  auto token = GuardToken(s, ctx);
  if (!token) return;
  store::Store store(s.stores);
  auto user = store.ReadUser(token->user_id);
  if (!GuardAccount(ctx, user)) return;
  // Set after both checks passed, so a handler that finds this value needs no second read of the
  // account.
  ctx.SetLocal(GuardedUser{std::move(token->user_id), token->good_through, std::move(*user)});
}

// Answers and logs nothing itself, so asking leaves the request as it was.
bool GuardRefusesAtOnce(const Deps& s, const http::Context& ctx) {
  std::string_view header = ctx.Authorization();
  return header.empty() || !auth::ValidateToken(header, s.token_key);
}

}  // namespace api
