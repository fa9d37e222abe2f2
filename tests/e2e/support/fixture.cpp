/*
 * Gives the tests of a suite one shared database and server process, with helpers that send
 * requests and create accounts. SetUpTestSuite must run before any helper, since Call and Db use
 * the objects it creates. A second server on the same database starts only when a test first asks
 * for it. Rows stay in place between the tests of a suite, so account names take a running number.
 */
#include "support/fixture.hpp"

#include <atomic>

#include "auth/digest.hpp"
#include "auth/identifier.hpp"
#include "auth/token.hpp"

namespace e2e {

std::unique_ptr<TestDatabase> ServerTest::db_;
std::unique_ptr<ServerProcess> ServerTest::server_;
std::unique_ptr<ServerProcess> ServerTest::second_;

void ServerTest::SetUpTestSuite() {
  db_ = std::make_unique<TestDatabase>();
  server_ = std::make_unique<ServerProcess>(*db_);
  // Not ASSERT: a fatal failure here makes gtest skip the suite's tests,
  // which CTest then reports as skipped rather than failed.
  EXPECT_TRUE(server_->WaitReady()) << server_->Err();
}

// The servers go before the database, so neither is still using it when it is dropped. Resetting
// second_ does nothing when no test started it.
void ServerTest::TearDownTestSuite() {
  second_.reset();
  server_.reset();
  db_.reset();
}

Response ServerTest::Call(const std::string& method, const std::string& target,
                          const std::string& body, const std::string& authorization) {
  Request q;
  q.method = method;
  q.target = target;
  q.body = body;
  q.authorization = authorization;
  return Send(Port(), q);
}

// The second process is kept for the rest of the suite, so only the first call pays for its start.
int ServerTest::SecondPort() {
  if (!second_) {
    second_ = std::make_unique<ServerProcess>(*db_);
    EXPECT_TRUE(second_->WaitReady()) << second_->Err();
  }
  return second_->Port();
}

// An even `n` goes to the first server and an odd one to the second, so a loop over n alternates
// between them.
Response ServerTest::CallEither(int n, const std::string& method, const std::string& target,
                                const std::string& body, const std::string& authorization) {
  return Send(n % 2 == 0 ? Port() : SecondPort(), MakeRequest(method, target, body, authorization));
}

// Values are inserted as they are, so they must not contain characters that JSON needs escaped,
// such as quotes or backslashes.
std::string ServerTest::RegisterBody(const std::string& username, const std::string& password,
                                     const std::string& gender, const std::string& date_of_birth) {
  return R"({"username":")" + username + R"(","first_name":"Ada","last_name":"Lovelace",)" +
         R"("password":")" + password + R"(","confirm_password":")" + password + R"(",)" +
         R"("gender":")" + gender + R"(","date_of_birth":")" + date_of_birth +
         R"(","email":"ada@example.com"})";
}

// Goes through the real registration. The answer carries only the token, so the id is read from
// the database.
Account ServerTest::NewAccount(const std::string& prefix) {
  static std::atomic<int> counter{0};
  Account a;
  a.username = prefix + std::to_string(counter++);
  a.password = "password-" + a.username;
  Response r = Call("POST", "/register", RegisterBody(a.username, a.password));
  EXPECT_EQ(r.status, 200) << r.body;
  a.token = Unquote(r.body);
  a.id = Db().Scalar("SELECT id FROM user_tables WHERE username = " + SqlQuote(a.username));
  return a;
}

// Writes the row directly and makes the token itself, so no request is sent. The password is
// stored as the digest from the auth code, in the column a registration fills. The counter is
// separate from NewAccount's: the prefix "u" used with both would give "u0" twice, so prefixes
// should differ.
Account ServerTest::SeedAccount(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static auth::IdGenerator ids;
  Account a;
  a.username = prefix + std::to_string(counter++);
  a.password = "password-" + a.username;
  a.id = auth::IdText(ids.Next());
  std::string e = Db().Exec(
      "INSERT INTO user_tables (id, username, first_name, last_name, password, gender, email, "
      "date_of_birth, created_time) VALUES (" +
      SqlQuote(a.id) + "," + SqlQuote(a.username) + ",'Ada','Lovelace'," +
      SqlQuote(auth::PasswordDigest(a.password)) +
      ",1,'ada@example.com','1990-05-17','2024-01-02 03:04:05.678')");
  EXPECT_EQ(e, "");
  // The server accepts this token only if it runs with the same key.
  a.token = *auth::CreateJWTToken(a.id, auth::TokenKey(kTestTokenKey));
  return a;
}

// Removes one pair of surrounding quotes and does not decode escapes. The size check keeps a lone
// quote from being taken as both ends, which would make the length size() - 2 wrap around.
std::string Unquote(const std::string& body) {
  if (body.size() >= 2 && body.front() == '"' && body.back() == '"') {
    return body.substr(1, body.size() - 2);
  }
  return body;
}

}  // namespace e2e
