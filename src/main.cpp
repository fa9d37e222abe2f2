// Process start: settings, database, start identifier, options, serve.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "config/options.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/migration.hpp"
#include "log/log.hpp"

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
  return {d.host, d.port, d.user, d.password, d.name, d.pool_size};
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
    if (auto migrated = db::Migrate(session); !migrated) {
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

  const auth::TokenKey key(settings->token_key);
  api::Services services{**database, key, ids};
  http::ServerOptions server_options;
  server_options.max_body_bytes = settings->max_body_bytes;
  server_options.workers = settings->database.pool_size;
  if (auto served = api::RunWebServer(options.port, services, server_options, settings->web_root);
      !served) {
    logging::Print("failed to start HTTP server:" + served.error().Text());
  }
  return 0;
}
