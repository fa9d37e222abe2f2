// One MariaDB connection with its cache of prepared statements.
//
// REQUIRES: used by one thread at a time (the pool hands it out exclusively).
// A connection whose link to the server broke marks itself broken; the pool
// then replaces it instead of handing it out again.
#pragma once

#include <mysql.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "db/data_source.hpp"
#include "db/value.hpp"

namespace db {

struct StatementOutcome {
  std::vector<Row> rows;
  ExecResult exec;
};

class Connection {
 public:
  static common::Result<std::unique_ptr<Connection>> Open(const DataSource& source);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters; reads all rows if it has any.
  common::Result<StatementOutcome> Run(std::string_view sql, std::span<const Param> params);
  // Runs a statement without parameters or rows (transaction control).
  common::Status Simple(std::string_view sql);
  // Asks the server whether the link still works.
  common::Status Ping();
  std::string ServerVersion() const;

  bool Broken() const { return broken_; }

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}
  common::Result<MYSQL_STMT*> Prepared(std::string_view sql);
  void Forget(std::string_view sql);
  // The executed statement's rows, or its counts when it has none.
  common::Result<StatementOutcome> Outcome(MYSQL_STMT* stmt);
  // The statement's error, after freeing its stored result.
  std::unexpected<common::Error> FailAndFree(MYSQL_STMT* stmt);
  common::Error ClientError();
  common::Error StatementError(MYSQL_STMT* stmt);
  common::Error Classify(unsigned code, const char* sqlstate, const char* message);

  MYSQL* mysql_;
  std::unordered_map<std::string, MYSQL_STMT*> statements_;
  bool broken_ = false;
};

}  // namespace db
