// Who is calling: the caller's identifier and account as the guard left
// them for the handler, so a handler need not check the token again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/caller.hpp"
#include "api/deps.hpp"
#include "common/error.hpp"
#include "http/context.hpp"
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
// caller identifier (which then matches no account), or ends with 403 as
// the guard refuses a token.
struct IfTokenFails {
  enum class Then { kNoAnswer, kEmpty400, kText400, kGoOnAsNobody, kStatus403 };
  std::string_view log_prefix;
  Then then;
  std::string_view text = {};
};

// The caller's identifier from the request's Authorization header. The
// guard let the request in, so this fails only for a token that expired in
// between; `if_fails` says what the route does then. The guard's check of
// the same header is reused: only its expiry is looked at again.
std::optional<std::string> Caller(const Deps& s, http::Context& ctx, const IfTokenFails& if_fails);

// The account of caller `id`: the row the guard read for this request,
// or, when there is none, the row as read now (without the password).
common::Result<store::UserTable> CallerAccount(const http::Context& ctx, store::Store& store,
                                               const std::string& id);

}  // namespace api
