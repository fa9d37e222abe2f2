// What handlers are given at construction: the database, the token key and
// the identifier generator. Handlers reach for nothing else.
#pragma once

#include <string>

#include "auth/identifier.hpp"
#include "auth/token.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "http/context.hpp"

namespace api {

struct Services {
  db::Database& database;
  const auth::TokenKey& token_key;
  auth::IdGenerator& ids;

  // The current user's identifier from the request's Authorization header.
  common::Result<std::string> CurrentUser(const http::Context& ctx) const {
    return auth::ValidateToken(ctx.Authorization(), token_key);
  }
};

}  // namespace api
