// The process-wide database handle.
//
// Made once at start by NewDatabase and only read afterwards; requests take
// a Session from it.
#pragma once

#include <memory>
#include <source_location>

#include "common/error.hpp"
#include "db/data_source.hpp"
#include "db/pool.hpp"
#include "db/session.hpp"

namespace db {

class Database {
 public:
  explicit Database(DataSource source) : pool_(std::move(source)) {}
  Session NewSession(Hold hold = Hold::kUntilEnd) { return Session(pool_, hold); }
  ConnectionPool& Pool() { return pool_; }

 private:
  ConnectionPool pool_;
};

// Logs "Database created", then opens the data source: the first connection,
// the server's version, and a ping. A failure prints the trace entry of a
// failed opening and is returned; the caller ends the process.
common::Result<std::unique_ptr<Database>> NewDatabase(
    const DataSource& source, std::source_location where = std::source_location::current());

}  // namespace db
