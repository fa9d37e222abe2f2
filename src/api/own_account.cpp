/*
 * Steps for a request that changes the account it names. The name's length is tested without a
 * read, then the row is looked up by name and its id compared with the token's, and last the
 * change is written and answered. False or an empty result means the answer has been given.
 */
#include "api/own_account.hpp"

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "log/log.hpp"

namespace api {

bool NamesAnAccount(http::Context& ctx, const std::string& username) {
  if (username.size() >= kMinNamedUsernameBytes) return true;
  ctx.Error(400, kWrongUsername);
  return false;
}

std::optional<store::UserTable> ReadOwnAccount(const Deps& s, http::Context& ctx,
                                               store::Store& store, const std::string& username,
                                               std::string_view read_failure_log) {
  auto row = store.ReadUserByUsername(username);
  if (!row) {
    logging::Printf("{}{}", read_failure_log, row.error().Text());
    // The 400 covers the failures that are not the database's, such as a name nobody has.
    if (!AnsweredAsDatabaseFailure(ctx, row.error())) ctx.Status(400);
    return std::nullopt;
  }
  auto caller = Caller(s, ctx, {kLogTokenValidating, IfTokenFails::Then::kEmpty400});
  if (!caller) return std::nullopt;
  if (row->id != *caller) {
    ctx.Error(400, kWrongUsername);
    return std::nullopt;
  }
  return std::move(*row);
}

// Does not compare the caller itself: the id must be one that ReadOwnAccount let through.
void WriteOwnAccount(http::Context& ctx, store::Store& store, const std::string& id,
                     const store::UserTable& change, std::string_view success_message) {
  if (auto updated = store.UpdateUser(id, change); !updated) {
    logging::Printf(kLogUpdatingUserFailed, updated.error().Text());
    if (!AnsweredAsDatabaseFailure(ctx, updated.error())) ctx.Status(400);
    return;
  }
  ctx.Message(200, success_message);
}

}  // namespace api
