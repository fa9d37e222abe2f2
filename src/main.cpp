// Process start: settings, database, start identifier, options, admin
// listener, serve.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "config/options.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "store/tables.hpp"
#include "log/log.hpp"
#include "metrics/http_metrics.hpp"
#include "ops/admin_server.hpp"

namespace {

// Many idle keep-alive connections each hold a descriptor: allow as many as
// the system lets this process have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

db::DataSource SourceFrom(const config::DatabaseSettings& d) {
  return {d.host, d.port, d.user, d.password, d.name, d.pool_size, d.statement_timeout_s};
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  auto settings = config::FromEnvironment();
  if (!settings) {
    logging::Print(settings.error().Text());
    return 1;
  }

  auto database = db::NewDatabase(SourceFrom(settings->database));
  if (!database) {
    logging::Print("failed to connect to database");
    return 2;
  }
  {
    auto session = (*database)->NewSession();
    if (auto migrated = store::Migrate(session); !migrated) {
      logging::Printf("failed to migrate: {}", migrated.error().Text());
    } else {
      logging::StdoutLine("Migration done ..");
    }
  }

  auth::IdGenerator ids;
  logging::StdoutLine(auth::IdText(ids.Next()));

  std::vector<std::string> args(argv + 1, argv + argc);
  config::Options options = config::ReadOptions(argc > 0 ? argv[0] : "messenger-server", args);
  if (options.exit_status) {
    std::fputs(options.message.c_str(), stderr);
    return *options.exit_status;
  }

  // The service runs without the admin listener when its address is taken:
  // health and metrics are for operators, not a reason to refuse requests.
  metrics::HttpMetrics http_metrics;
  ops::AdminServer admin(http_metrics, (*database)->Pool(), SourceFrom(settings->database));
  if (auto listening = admin.Listen(settings->admin.host, settings->admin.port); !listening) {
    logging::Print("failed to start admin listener: " + listening.error().Text());
  } else {
    admin.Start();
    logging::Print("admin listening on " + admin.Address());
  }

  const auth::TokenKey key(settings->token_key);
  const config::PasswordSettings& password = settings->password;
  auth::HashQueue hashing(password.concurrency, password.queue);
  auth::LoginThrottle throttle({settings->login.per_user, settings->login.per_address});
  api::Services services{**database, key, ids, hashing, {password.memory_kib, password.iterations},
                         throttle};
  http::ServerOptions server_options;
  server_options.max_body_bytes = settings->max_body_bytes;
  // As many workers as database connections run the requests that only need
  // the database. A request that holds a hashing ticket keeps its worker
  // while it waits for the hash, so the routes that hash have workers of
  // their own: one per ticket, and as many again as there are connections,
  // so that a request finding every ticket taken is turned away at once
  // rather than waiting for a worker first.
  server_options.workers = settings->database.pool_size;
  server_options.slow_workers =
      static_cast<unsigned>(hashing.Capacity()) + settings->database.pool_size;
  const config::HttpSettings& h = settings->http;
  server_options.header_timeout = std::chrono::seconds(h.header_timeout_s);
  server_options.body_timeout = std::chrono::seconds(h.body_timeout_s);
  server_options.write_timeout = std::chrono::seconds(h.write_timeout_s);
  server_options.idle_timeout = std::chrono::seconds(h.idle_timeout_s);
  server_options.max_connections = h.max_connections;
  server_options.max_queued_requests = h.max_queued_requests;
  // Live delivery reads events on a connection of its own, so that it never
  // waits behind the request workers for one.
  auto events_source = SourceFrom(settings->database);
  events_source.pool_size = 1;
  db::Database events_database(events_source);
  api::LiveDeliveryOptions live;
  live.connection.auth_timeout = std::chrono::milliseconds(settings->ws_auth_timeout_ms);
  live.connection.ping_interval = std::chrono::seconds(settings->ws_ping_seconds);
  live.connection.max_queue_bytes = settings->ws_send_queue_bytes;
  live.poll_interval = std::chrono::milliseconds(settings->event_poll_ms);
  live.retention = std::chrono::hours(settings->event_retention_hours);
  server_options.metrics = &http_metrics;
  server_options.drain_delay = settings->drain_delay;
  server_options.on_drain = [&admin] { admin.BeginDrain(); };
  if (auto served = api::RunWebServer(options.port, services, server_options, live, events_database,
                                      settings->web_root);
      !served) {
    logging::Print("failed to start HTTP server:" + served.error().Text());
  }
  return 0;
}
