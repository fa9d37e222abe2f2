/*
 * Builds the database handle and returns it after one leased connection has reported a server
 * version and answered a ping; the first failure is traced and returned in its place.
 */
#include "db/database.hpp"

#include <fmt/format.h>

#include "db/texts.hpp"
#include "db/trace.hpp"
#include "log/log.hpp"

namespace db {

common::Result<std::unique_ptr<Database>> NewDatabase(const DataSource& source,
                                                      std::source_location where) {
  logging::Print(kLogDatabaseCreated);
  auto database = std::make_unique<Database>(source);
  common::Status opened = [&]() -> common::Status {
    // The lease ends with the lambda, so this connection is back in the pool before the handle is
    // returned.
    auto lease = database->Pool().Acquire();
    if (!lease) return std::unexpected(lease.error());
    if ((*lease)->ServerVersion().empty()) return common::Fail(std::string(kServerSentNoVersion));
    return (*lease)->Ping();
  }();
  if (!opened) {
    TraceOpenFailure(where, fmt::format(kOpenFailedFormat, opened.error().Text()));
    return std::unexpected(opened.error());
  }
  return database;
}

}  // namespace db
