// The route table over real HTTP: redirects, the not-found fallback and the
// guard's answers and log lines.
#include <gtest/gtest.h>

#include "auth/token.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

// Sends real requests to a running server and checks what is decided before any route handler
// answers. The cases follow a request inward: trailing-slash redirects come first and need no
// token, then a missing or blank Authorization header is refused, then the token is validated,
// then its user is looked up in the database. Only a request that passes all of these can reach
// the 404 fallback. Refusals share status 403, so the tests tell them apart by the body or by the
// line the server logs.
class GuardTest : public ServerTest {};

TEST_F(GuardTest, RedirectsSkipTheGuard) {
  // No token is sent, so a 403 here would mean the guard ran before the redirect. POST gets 307,
  // which obliges the client to repeat the method and body, while GET gets 301.
  Response a = Call("POST", "/login/");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.Header("Location"), "/login");
  Response b = Call("GET", "/user/contact/?x=1");
  EXPECT_EQ(b.status, 301);
  EXPECT_EQ(b.Header("Location"), "/user/contact?x=1");
}

TEST_F(GuardTest, MissingAuthorizationIsRefusedWithABody) {
  for (const std::string header : {"", "   "}) {
    Request q;
    q.method = "GET";
    q.target = "/user/contact";
    // The empty case sends no header at all, and the blank one sends a header holding only spaces;
    // both must get the same answer.
    if (!header.empty()) q.headers.push_back({"Authorization", header});
    Response r = Send(Port(), q);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Authorization is required"})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  // A known path asked with another method goes through the guard too.
  Response wrong_method = Call("GET", "/login");
  EXPECT_EQ(wrong_method.status, 403);
  EXPECT_EQ(wrong_method.body, R"({"error":"Authorization is required"})");
}

struct RefusedToken {
  std::string header;
  std::string log_line;
};

TEST_F(GuardTest, RefusedTokensGet403WithoutBodyAndALogLine) {
  // The row is deleted but the token keeps its good signature, so the last case below passes
  // validation and fails only at the user lookup.
  Account gone = SeedAccount("gone");
  ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(gone.id)), "");
  std::string expired = *auth::CreateJWTToken(
      gone.id, auth::TokenKey(kTestTokenKey),
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
          std::chrono::hours(25));
  std::string other_key = *auth::CreateJWTToken(gone.id, auth::TokenKey("another key"));
  const std::vector<RefusedToken> cases = {
      {"Bearer",
       "failed to validate token: failed to parse token: token contains an invalid "
       "number of segments"},
      {expired, "failed to validate token: token has expired"},
      {other_key, "failed to validate token: failed to parse token: signature is invalid"},
      {"bearer " + gone.token,
       "failed to validate token: failed to parse token: tokenstring should not contain 'bearer '"},
      {gone.token, "user ID is not in the DataBase: failed to read user: record not found"},
  };
  for (const auto& c : cases) {
    Response r = Call("GET", "/user/contact", "", c.header);
    EXPECT_EQ(r.status, 403) << c.header;
    EXPECT_EQ(r.body, "") << c.header;
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    // The client sees the same bare 403 in every case, so only the log proves which check refused
    // the token.
    EXPECT_TRUE(Server().WaitForErr(c.log_line)) << c.log_line;
  }
}

TEST_F(GuardTest, ValidTokenOnUnknownPathIsNotFound) {
  Account a = SeedAccount();
  // The token is accepted bare or quoted, with or without the "Bearer " prefix.
  for (const std::string& header :
       {a.token, "\"" + a.token + "\"", "Bearer " + a.token, "Bearer \"" + a.token + "\""}) {
    Response r = Call("GET", "/no/such/path", "", header);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  }
  // Paths match by exact case, and a GET route does not answer HEAD.
  Response upper = Call("POST", "/USER/INFO", "", a.token);
  EXPECT_EQ(upper.status, 404);
  Response head = Call("HEAD", "/user/contact", "", a.token);
  EXPECT_EQ(head.status, 404);
  Response encoded_slash = Call("GET", "/chat/a%2Fb", "", a.token);
  EXPECT_EQ(encoded_slash.status, 404);
}

TEST_F(GuardTest, ProfileReflectsTheStoredRowOfEachRequest) {
  // The row read for one request is never served to a later one.
  Account a = SeedAccount("fresh");
  Response first = Call("POST", "/user/info", "", a.token);
  EXPECT_NE(first.body.find(R"("first_name":"Ada")"), std::string::npos) << first.body;
  // This write bypasses the server, so a cached row would still show Ada.
  ASSERT_EQ(Db().Exec("UPDATE user_tables SET first_name = 'Grace' WHERE id = " + SqlQuote(a.id)),
            "");
  Response second = Call("POST", "/user/info", "", a.token);
  EXPECT_NE(second.body.find(R"("first_name":"Grace")"), std::string::npos) << second.body;
  ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(a.id)), "");
  EXPECT_EQ(Call("POST", "/user/info", "", a.token).status, 403);
}

}  // namespace
}  // namespace e2e
