// The route table: every route, in one place.
#pragma once

#include "api/deps.hpp"
#include "http/live_feed.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace api {

// The routes in their order; the guard runs before all but the open ones
// (registration, login, the API description and the web client's files
// under "/app/") and before the not-found answer. GET /ws hands the
// connection to `live`, which checks the token itself.
void BuildRoutes(const Deps& deps, const http::StaticFiles& web, http::LiveFeed& live,
                 http::Router& router);

}  // namespace api
