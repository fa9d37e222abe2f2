// Making the stored form of a new password on the hashing threads, with the
// answers a route gives when hashing is busy or fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.hpp"
#include "auth/hash_queue.hpp"
#include "common/error.hpp"
#include "http/context.hpp"

namespace api {

// Which places of the hashing queue a request may take: any, or only the
// shared ones (registrations, which anyone may send in floods).
enum class HashPlace { kAny, kShared };

// A place in the hashing queue; when every place is taken, answers 503
// with Retry-After: 1 at once and gives none.
std::optional<auth::HashQueue::Ticket> HashTicketOrBusy(const Deps& s, http::Context& ctx,
                                                        HashPlace place = HashPlace::kAny);

// 429 with Retry-After: the seconds to wait, when there are any; false
// (and nothing answered) when there are none.
bool RefusedForNow(http::Context& ctx, std::chrono::seconds wait);

// The stored form of a new password, made on a hashing thread.
common::Result<std::string> HashPassword(const Deps& s, const auth::HashQueue::Ticket& ticket,
                                         std::string_view password);

// The stored form of a new password; when the hashing queue is full
// answers 503, when hashing fails logs it and answers 500, and gives none.
// REQUIRES: no database connection or lock is held (the hash may wait).
std::optional<std::string> NewPasswordOrRefuse(const Deps& s, http::Context& ctx,
                                               std::string_view password,
                                               HashPlace place = HashPlace::kAny);

}  // namespace api
