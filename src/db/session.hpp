// A request's view of the database.
//
// A Session takes one pooled connection on its first statement. By default it
// keeps it until it ends, so a request's statements (and its transactions)
// all run on one connection. A session made with Hold::kPerUnit gives the
// connection back after every statement that runs outside a transaction,
// and after each transaction as a whole, so whatever its owner does in
// between (waiting for a password hash, for a slow client) never keeps a
// connection from other requests. Every statement is timed and traced as
// the statement trace describes. Not for use by more than one thread.
//
// A unit of work that the server refused as a conflict (a deadlock, or on a
// Galera cluster a write that lost certification to another node's) was
// rolled back whole; the unit (a statement outside a transaction, a
// transaction, a committing statement) is run again, up to
// kConflictRetries times after a short random wait, before its failure is
// returned. A commit whose outcome is unknown (the link broke) is never
// run again.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/pool.hpp"
#include "db/value.hpp"

namespace db {

using Params = std::span<const Param>;

// How long a session keeps its pooled connection.
enum class Hold { kUntilEnd, kPerUnit };

inline constexpr int kConflictRetries = 3;

class Session {
 public:
  explicit Session(ConnectionPool& pool, Hold hold = Hold::kUntilEnd) : pool_(pool), hold_(hold) {}

  // List read: all rows; none is no failure.
  common::Result<std::vector<Row>> Query(
      std::string_view sql, Params params,
      std::source_location where = std::source_location::current());
  // First-row read: the first row, or the not-found error ("record not found").
  common::Result<Row> First(std::string_view sql, Params params,
                            std::source_location where = std::source_location::current());
  // A statement without rows (insert, update, delete, schema change).
  common::Result<ExecResult> Exec(std::string_view sql, Params params,
                                  std::source_location where = std::source_location::current());

  common::Result<std::vector<Row>> Query(
      std::string_view sql, std::initializer_list<Param> params,
      std::source_location where = std::source_location::current()) {
    return Query(sql, Params(params.begin(), params.size()), where);
  }
  common::Result<Row> First(std::string_view sql, std::initializer_list<Param> params,
                            std::source_location where = std::source_location::current()) {
    return First(sql, Params(params.begin(), params.size()), where);
  }
  common::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params,
                                  std::source_location where = std::source_location::current()) {
    return Exec(sql, Params(params.begin(), params.size()), where);
  }

  // A statement that commits its own transaction (a stored procedure that
  // ends in COMMIT). Should it fail part-way, whatever it left open is rolled
  // back on the same connection before that goes back to the pool.
  common::Result<ExecResult> ExecCommitting(
      std::string_view sql, std::initializer_list<Param> params,
      std::source_location where = std::source_location::current());

  // Runs `body` inside one transaction: committed when it succeeds, rolled
  // back (and its error returned) when it fails. After a conflict `body`
  // runs again from the start, so it must not keep what a failed run made.
  common::Status Transaction(const std::function<common::Status()>& body);

  // Gives the connection back to the pool before the session ends.
  void Release() { lease_.reset(); }

  // Statements that fail on a broken link close it at once; a read that was
  // the first statement on a pooled connection (whose link the server may
  // have closed while it sat idle) is repeated once on a fresh connection.

 private:
  common::Result<Connection*> Conn();
  // `read`: the statement only reads, so it may be repeated (see Run).
  common::Result<StatementOutcome> Run(std::string_view sql, Params params,
                                       const std::source_location& where, bool first_row,
                                       bool read);
  common::Result<StatementOutcome> RunOnce(std::string_view sql, Params params,
                                           const std::source_location& where, bool first_row);
  common::Status InTransaction(const std::function<common::Status()>& body);
  // Ends a unit of work: with Hold::kPerUnit, outside any enclosing
  // transaction, the connection goes back to the pool.
  void UnitDone() {
    if (hold_ == Hold::kPerUnit && depth_ == 0) Release();
  }

  ConnectionPool& pool_;
  Hold hold_;
  int depth_ = 0;  // transactions and committing statements now open
  std::optional<Lease> lease_;
  std::uint64_t leases_taken_ = 0;  // tells one lease from the next
  bool lease_used_ = false;         // a statement has run on the current lease
  bool retry_allowed_ = false;      // the last failure was the first use of a reused lease
};

}  // namespace db
