// Process start: settings, database, start identifier, options, admin
// listener, serve.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "common/slots.hpp"
#include "config/options.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "http/texts.hpp"
#include "live/live_delivery.hpp"
#include "live/texts.hpp"
#include "log/log.hpp"
#include "metrics/http_metrics.hpp"
#include "ops/admin_server.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace {

// How long the stop waits for the live delivery thread's current round.
constexpr std::chrono::milliseconds kDeliveryStopTime{1000};

// Many idle keep-alive connections each hold a descriptor: allow as many as
// the system lets this process have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Creates the tables or brings them up to date; the service starts either way.
void MigrateTables(db::Database& database) {
  auto session = database.NewSession();
  if (auto migrated = store::Migrate(session); !migrated) {
    logging::Printf("failed to migrate: {}", migrated.error().Text());
  } else {
    logging::StdoutLine("Migration done ..");
  }
}

// The service runs without the admin listener when its address is taken:
// health and metrics are for operators, not a reason to refuse requests.
void StartAdmin(ops::AdminServer& admin, const config::Settings& settings) {
  if (auto listening = admin.Listen(settings.admin.host, settings.admin.port); !listening) {
    logging::Print("failed to start admin listener: " + listening.error().Text());
    return;
  }
  admin.Start();
  logging::Print("admin listening on " + admin.Address());
}

// Serves on all interfaces at `port` until an orderly stop, with the live
// feed reading events from the database `source` and the web client from
// the folder `web_root`. An error when it cannot listen.
common::Status Serve(long long port, const api::Deps& deps, const http::ServerOptions& options,
                     const live::LiveDeliveryOptions& live_options, const db::DataSource& source,
                     const std::string& web_root) {
  const http::StaticFiles web(web_root, "/app/");
  if (!web.RootExists()) logging::Printf(http::kLogNoWebRoot, web_root);
  // Live delivery reads events on a connection of its own, so that it never
  // waits behind the request workers for one; replays of resumed
  // connections get one more, so that a long one never holds up the live
  // path.
  db::DataSource one = source;
  one.pool_size = 1;
  db::Database events_database(one);
  db::Database replays_database(one);
  live::LiveDelivery delivery(store::Handle(events_database), store::Handle(replays_database),
                              deps.token_key, live_options);
  http::Router router;
  api::BuildRoutes(deps, web, delivery, router);
  http::Server server(router, options);
  if (auto listening = server.Listen(port); !listening) return listening;
  delivery.Start();
  server.Run();
  // The delivery thread posts to the server's connections: it ends first.
  // One blocked on a hung database must not hold the stop past its promise.
  if (!delivery.StopWithin(kDeliveryStopTime)) {
    logging::PrintAndExit(live::kLogStopDeliveryBlocked, 0);
  }
  return {};
}

http::ServerOptions ServerOptionsFor(const config::Settings& settings,
                                     const auth::HashQueue& hashing) {
  http::ServerOptions options = settings.http;
  // As many workers as database connections run the requests that only need
  // the database. A request that holds a hashing ticket keeps its worker
  // while it waits for the hash, so the routes that hash have workers of
  // their own: one per ticket, and as many again as there are connections,
  // so that a request finding every ticket taken is turned away at once
  // rather than waiting for a worker first.
  options.workers = settings.database.pool_size;
  options.slow_workers = static_cast<unsigned>(hashing.Capacity()) + settings.database.pool_size;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  auto settings = config::FromEnvironment();
  if (!settings) {
    logging::Print(settings.error().Text());
    return 1;
  }

  auto database = db::NewDatabase(settings->database);
  if (!database) {
    logging::Print("failed to connect to database");
    return 2;
  }
  MigrateTables(**database);

  auth::IdGenerator ids;
  logging::StdoutLine(auth::IdText(ids.Next()));

  // The command line is read only now, after the database and the start
  // identifier: that is the order the service has always started in, and
  // scripts that run it with -h expect those lines first.
  std::vector<std::string> args(argv + 1, argv + argc);
  config::Options options = config::ReadOptions(argc > 0 ? argv[0] : "messenger-server", args);
  if (options.exit_status) {
    std::fputs(options.message.c_str(), stderr);
    return *options.exit_status;
  }

  metrics::HttpMetrics http_metrics;
  ops::AdminServer admin(http_metrics, (*database)->Pool(), settings->database);
  StartAdmin(admin, *settings);

  const auth::TokenKey key(settings->token_key);
  const config::HashingSettings& hashing_settings = settings->hashing;
  auth::HashQueue hashing(hashing_settings.threads, hashing_settings.queue);
  auth::LoginThrottle throttle(settings->login);
  auth::RegistrationLimit registrations(settings->registrations_per_address);
  // Half the database connections, at least one.
  common::Slots searches(std::max<std::size_t>(1, settings->database.pool_size / 2));
  api::Deps deps{store::Handle(**database), key,      ids,           hashing,
                 hashing_settings.params,   throttle, registrations, searches};
  http::ServerOptions server_options = ServerOptionsFor(*settings, hashing);
  server_options.metrics = &http_metrics;
  server_options.on_drain = [&admin] { admin.BeginDrain(); };
  if (auto served = Serve(options.port, deps, server_options, settings->live, settings->database,
                          settings->web_root);
      !served) {
    logging::Print("failed to start HTTP server:" + served.error().Text());
  }
  // The exit status stays 0 when the listener cannot start: supervisors of
  // this service have always read a listening failure from the log line.
  return 0;
}
