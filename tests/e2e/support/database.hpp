// A scratch database per test fixture on the test MariaDB server (reached
// through MESSENGER_TEST_DB_HOST/PORT/USER/PASSWORD), dropped afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct DbServer {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string password;
  static DbServer FromEnvironment();
};

class TestDatabase {
 public:
  TestDatabase();  // creates a database with a fresh name
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const DbServer& Server() const { return server_; }

  // Runs SQL; returns rows as texts (NULL as std::nullopt). Fails the test on
  // error unless `allow_error` (then returns the error text in `error`).
  using Row = std::vector<std::optional<std::string>>;
  std::vector<Row> Query(const std::string& sql);
  std::string Exec(const std::string& sql);  // returns the error text, empty on success
  // The single value of a one-row, one-column query ("" when NULL or none).
  std::string Scalar(const std::string& sql);

 private:
  DbServer server_;
  std::string name_;
};

// Runs `statement` (a write) in a transaction on a connection of its own
// and leaves it open until Commit() or destruction (which rolls it back):
// the service's writes that meet the written rows' keys wait for it.
class UncommittedWrite {
 public:
  UncommittedWrite(const TestDatabase& db, const std::string& statement);
  ~UncommittedWrite();
  UncommittedWrite(const UncommittedWrite&) = delete;
  UncommittedWrite& operator=(const UncommittedWrite&) = delete;
  bool Written() const { return written_; }
  bool Commit();

 private:
  void* connection_ = nullptr;
  bool written_ = false;
};

// Holds the rows that `select` (a SELECT without FOR UPDATE) reads locked
// for writing, in a transaction on a connection of its own, until
// destroyed: the service's writes of those rows wait for the lock.
class HeldRows {
 public:
  HeldRows(const TestDatabase& db, const std::string& select);
  ~HeldRows();
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  bool Held() const { return held_; }

 private:
  void* connection_ = nullptr;
  bool held_ = false;
};

// SQL text literal with quotes, for test-built statements.
std::string SqlQuote(const std::string& text);

}  // namespace e2e
