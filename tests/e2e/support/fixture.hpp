// The usual end-to-end fixture: a scratch database and one running server,
// with helpers to call the API.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {

struct Account {
  std::string username;
  std::string password;
  std::string token;  // as the server sent it, without the JSON quotes
  std::string id;     // the stored 20-character identifier
};

class ServerTest : public ::testing::Test {
 public:
  // The JSON text of a valid registration form.
  static std::string RegisterBody(const std::string& username, const std::string& password,
                                  const std::string& gender = "male",
                                  const std::string& date_of_birth = "1990-05-17");

 protected:
  // One database and one server for every test of the suite.
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static TestDatabase& Db() { return *db_; }
  static ServerProcess& Server() { return *server_; }
  static int Port() { return server_->Port(); }

  static Response Call(const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& authorization = "");
  // The port of a second server process on the same database, started on
  // first use: races must hold across processes as well as threads.
  static int SecondPort();
  // Call on the first server for even `n`, on the second for odd `n`.
  static Response CallEither(int n, const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& authorization = "");
  // How many clients the race tests send at once.
  static constexpr int kRaceClients = 50;
  // Registers a fresh account through POST /register, with a unique
  // username starting with `prefix`.
  static Account NewAccount(const std::string& prefix = "user");
  // Stores a fresh account straight into user_tables and signs its token,
  // for tests that must not depend on the registration endpoint.
  static Account SeedAccount(const std::string& prefix = "seed");

 private:
  static std::unique_ptr<TestDatabase> db_;
  static std::unique_ptr<ServerProcess> server_;
  static std::unique_ptr<ServerProcess> second_;
};

// The text inside a JSON string body such as "\"abc\"" (no unescaping).
std::string Unquote(const std::string& body);

}  // namespace e2e
