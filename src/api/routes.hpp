// The route table and the web server's run.
#pragma once

#include "api/live_delivery.hpp"
#include "api/services.hpp"
#include "common/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"

namespace api {

// The sixteen routes in their order; the guard runs before all but the
// first two and before the not-found answer. The web client's files, under
// "/app/", are open like the first two.
void BuildRoutes(const Services& services, const http::StaticFiles& web, http::Router& router);

// Builds the routes and serves on all interfaces at `port`, with the live
// feed on GET /ws reading events through `events_database` (a connection
// of its own) and the web client from the folder `web_root`. Returns an
// error when the server cannot listen; returns success after an orderly stop.
common::Status RunWebServer(long long port, const Services& services,
                            const http::ServerOptions& options, const LiveDeliveryOptions& live,
                            db::Database& events_database, const std::string& web_root);

}  // namespace api
