// Routes that name the caller's own account by username in their body (the
// password change and the name edit) share these steps. Each answers every
// refusal itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.hpp"
#include "api/texts.hpp"
#include "http/context.hpp"
#include "store/store.hpp"

namespace api {

inline constexpr std::size_t kMinNamedUsernameBytes = 3;

// False, after answering 400 "the username is incorrect", when `username`
// is too short to name any account; nothing is read then.
bool NamesAnAccount(http::Context& ctx, const std::string& username);

// Reads the account named `username` and checks that it is the caller's.
// Refusals: 400 with an empty body when the account cannot be read (logged
// after `read_failure_log`) or the token fails, 400 "the username is
// incorrect" when the account is someone else's.
std::optional<store::UserTable> ReadOwnAccount(const Deps& s, http::Context& ctx,
                                               store::Store& store, const std::string& username,
                                               std::string_view read_failure_log);

// Writes the non-empty members of `change` into the account and answers 200
// with `success_message`, or 400 with an empty body when the write fails.
void WriteOwnAccount(http::Context& ctx, store::Store& store, const std::string& id,
                     const store::UserTable& change, std::string_view success_message);

}  // namespace api
