/*
 * Creates and drops scratch databases on the test server, runs SQL in them and holds transactions
 * open to block other writers. Query, Scalar and Exec all end in RunOn, which opens a new
 * connection for each statement, so session variables and transactions do not carry over between
 * calls. UncommittedWrite and HeldRows instead keep a connection of their own, because their locks
 * last only as long as its transaction.
 */
#include "support/database.hpp"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

namespace e2e {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

MYSQL* Connect(const DbServer& s, const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this the client library would use a Unix socket for the host name "localhost" and
  // ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                         database.empty() ? nullptr : database.c_str(), s.port, nullptr,
                         0) == nullptr) {
    // The text belongs to the handle, so it is copied before mysql_close frees it.
    std::string e = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("test database unreachable: " + e);
  }
  return m;
}

// Returns the text of an SQL error, or an empty string on success; a failed connection throws
// instead. `rows` may be null when the caller does not want the result.
std::string RunOn(const DbServer& s, const std::string& database, const std::string& sql,
                  std::vector<TestDatabase::Row>* rows) {
  MYSQL* m = Connect(s, database);
  std::string error;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    // Statements without a result set, such as an INSERT, give a null result here and simply leave
    // no rows.
    error = mysql_error(m);
  } else if (MYSQL_RES* res = mysql_store_result(m)) {
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      TestDatabase::Row out;
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] == nullptr) {
          out.emplace_back(std::nullopt);
        } else {
          // The explicit length keeps values that contain zero bytes whole.
          out.emplace_back(std::string(row[i], lengths[i]));
        }
      }
      if (rows != nullptr) rows->push_back(std::move(out));
    }
    mysql_free_result(res);
  }
  mysql_close(m);
  return error;
}

}  // namespace

DbServer DbServer::FromEnvironment() {
  DbServer s;
  s.host = Env("MESSENGER_TEST_DB_HOST", "127.0.0.1");
  s.port = static_cast<unsigned>(std::stoul(Env("MESSENGER_TEST_DB_PORT", "3306")));
  s.user = Env("MESSENGER_TEST_DB_USER", "root");
  s.password = Env("MESSENGER_TEST_DB_PASSWORD", "");
  return s;
}

TestDatabase::TestDatabase() : server_(DbServer::FromEnvironment()) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter separates databases within a process and the process id separates processes; the
  // random part makes a clash with a leftover from a reused id unlikely. A name looks like
  // t4711_0_52318.
  name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  std::string e =
      RunOn(server_, "", "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4", nullptr);
  if (!e.empty()) throw std::runtime_error("cannot create test database: " + e);
}

TestDatabase::~TestDatabase() {
  // Connect can throw, and an exception leaving a destructor would end the whole test program.
  try {
    RunOn(server_, "", "DROP DATABASE IF EXISTS `" + name_ + "`", nullptr);
  } catch (...) {
  }
}

std::vector<TestDatabase::Row> TestDatabase::Query(const std::string& sql) {
  std::vector<Row> rows;
  std::string e = RunOn(server_, name_, sql, &rows);
  // A non-fatal check: the test is marked as failed but goes on with the rows read so far, usually
  // none.
  EXPECT_EQ(e, "") << sql;
  return rows;
}

std::string TestDatabase::Exec(const std::string& sql) {
  return RunOn(server_, name_, sql, nullptr);
}

std::string TestDatabase::Scalar(const std::string& sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

// A failed statement does not throw but leaves written_ false, so callers should check Written()
// before relying on the lock.
UncommittedWrite::UncommittedWrite(const TestDatabase& db, const std::string& statement) {
  MYSQL* m = Connect(db.Server(), db.Name());
  connection_ = m;
  const std::string begin = "START TRANSACTION";
  if (mysql_real_query(m, begin.data(), begin.size()) != 0) return;
  written_ = mysql_real_query(m, statement.data(), statement.size()) == 0;
}

bool UncommittedWrite::Commit() {
  auto* m = static_cast<MYSQL*>(connection_);
  return written_ && mysql_real_query(m, "COMMIT", 6) == 0;
}

// Closing the connection makes the server roll back whatever was not committed and release its
// locks.
UncommittedWrite::~UncommittedWrite() { mysql_close(static_cast<MYSQL*>(connection_)); }

HeldRows::HeldRows(const TestDatabase& db, const std::string& select) {
  MYSQL* m = Connect(db.Server(), db.Name());
  connection_ = m;
  const std::string begin = "START TRANSACTION";
  const std::string sql = select + " FOR UPDATE";
  if (mysql_real_query(m, begin.data(), begin.size()) != 0) return;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return;
  if (MYSQL_RES* res = mysql_store_result(m)) {
    // A select that matches no row leaves this false, as there is then no row to hold.
    held_ = mysql_num_rows(res) > 0;
    mysql_free_result(res);
  }
}

HeldRows::~HeldRows() { mysql_close(static_cast<MYSQL*>(connection_)); }

// Puts a backslash before quotes and backslashes, so O'Neil becomes 'O\'Neil'. This relies on the
// server's default SQL mode, in which a backslash escapes.
std::string SqlQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace e2e
