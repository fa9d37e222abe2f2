// The database going away while the service runs, and coming back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fixture.hpp"
#include "support/tcp_proxy.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The service reaches its database through a proxy while the test queries it directly. Cutting the
// proxy therefore takes the database from the service alone, and the rows can still be inspected
// afterwards.
TEST(DatabaseOutage, RequestsFailFastAndServiceRecoversWithoutRestart) {
  TestDatabase db;
  TcpProxy proxy(static_cast<int>(db.Server().port));
  // Overrides the database port with the proxy's; without this the service would connect directly
  // and the cut would have no effect.
  ServerProcess server(db, {{"DB_PORT", std::to_string(proxy.Port())}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& auth = "") {
    return Send(server.Port(), MakeRequest(method, target, body, auth));
  };
  auto form = [](const std::string& name) { return ServerTest::RegisterBody(name, "password1"); };

  Response before = call("POST", "/register", form("before"));
  ASSERT_EQ(before.status, 200) << before.body;
  std::string token = Unquote(before.body);

  proxy.Cut();
  // The first round can meet links that were open when the proxy was cut, the later ones have to
  // do without them. The answer must be the same in each.
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    Response reg = call("POST", "/register", form("during" + std::to_string(i)));
    EXPECT_EQ(reg.status, 500) << reg.body;
    EXPECT_EQ(reg.body, R"({"error":"internal server error"})");
    // The token is still good: the failure is the server's, not the client's.
    Response info = call("POST", "/user/info", "", token);
    EXPECT_EQ(info.status, 500);
    EXPECT_EQ(info.body, R"({"error":"internal server error"})");
    // No chat "c" exists, but with the database away the service cannot know that, so the answer
    // must be 500 and not a refusal of the chat.
    Response post = call("POST", "/send/message", R"({"chatID":"c","content":"x"})", token);
    EXPECT_EQ(post.status, 500);
    EXPECT_EQ(post.body, R"({"error":"internal server error"})");
    Response login = call("POST", "/login", R"({"username":"before","password":"password1"})");
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(login.body, R"({"error":"internal server error"})");
    // The 5 s cover the four requests of a round together, not each one.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }

  proxy.Restore();
  Response after = call("POST", "/register", form("after"));
  EXPECT_EQ(after.status, 200) << after.body;
  // Uses the token issued before the outage: it has to outlive the failed requests, with no new
  // login.
  Response info = call("POST", "/user/info", "", token);
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"username\":\"before\""), std::string::npos) << info.body;

  auto names = db.Query("SELECT username FROM user_tables ORDER BY username");
  // Two rows mean that none of the names during0 to during2 was stored, neither at the time nor by
  // a late retry once the proxy was back.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0][0], "after");
  EXPECT_EQ(names[1][0], "before");
}

// Unlike in an outage, the database can be reached when the next request arrives and just the
// pooled links are dead. The service must replace them within the request, so the client sees 200
// and no error.
TEST(DatabaseOutage, LinksClosedWhileIdleCostNoRequest) {
  TestDatabase db;
  TcpProxy proxy(static_cast<int>(db.Server().port));
  ServerProcess server(db, {{"DB_PORT", std::to_string(proxy.Port())}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& auth = "") {
    return Send(server.Port(), MakeRequest(method, target, body, auth));
  };
  Response reg = call("POST", "/register", ServerTest::RegisterBody("idler", "password1"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string token = Unquote(reg.body);
  const std::string login = R"({"username":"idler","password":"password1"})";
  for (int round = 0; round < 3; ++round) {
    // As the database does on its wait_timeout: every pooled link is closed
    // while idle, and the database itself is reachable again at once.
    proxy.Cut();
    proxy.Restore();
    Response info = call("POST", "/user/info", "", token);
    EXPECT_EQ(info.status, 200) << round << info.body;
    // The request above has left a working link behind. Without a second cut the login would be
    // served over it and never meet a dead one.
    proxy.Cut();
    proxy.Restore();
    Response logged_in = call("POST", "/login", login);
    EXPECT_EQ(logged_in.status, 200) << round << logged_in.body;
  }
}

// Another session holds a row that each write needs, so the write waits until the timeout ends it.
// That is the server's failure and must be told apart from data the database refuses.
TEST(DatabaseOutage, WritesThatOutwaitARowLockAnswer500AndRefusedDataKeeps400) {
  TestDatabase db;
  // A short timeout keeps the test quick, since each of the five cases has to wait it out.
  ServerProcess server(db, {{"DB_STATEMENT_TIMEOUT", "2"}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& auth = "") {
    return Send(server.Port(), MakeRequest(method, target, body, auth));
  };
  Response a = call("POST", "/register", ServerTest::RegisterBody("lockeda", "password1"));
  Response b = call("POST", "/register", ServerTest::RegisterBody("lockedb", "password1"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string token = Unquote(a.body);
  Response chat = call("POST", "/chat/direct", R"({"username":"lockedb"})", token);
  ASSERT_EQ(chat.status, 200) << chat.body;
  const std::string send = R"({"chatID":")" + Unquote(chat.body) + R"(","content":"hello"})";
  // Leaves exactly one message, which provides the id for the deletion case and the count expected
  // after the loop.
  ASSERT_EQ(call("POST", "/send/message", send, token).status, 200);
  const std::string message = db.Scalar("SELECT MAX(id) FROM messages");
  // The sender's row serves four of the five cases: three update it, and storing a message has to
  // wait for it as well.
  const std::string user_row = "SELECT id FROM user_tables WHERE username = 'lockeda'";

  // `held` is the query whose rows are kept locked while the request runs.
  struct Case {
    std::string name, method, target, body, held;
  };
  const std::vector<Case> cases = {
      {"send a message", "POST", "/send/message", send, user_row},
      {"delete a message", "DELETE", "/delete/message", R"({"id":")" + message + R"("})",
       "SELECT id FROM messages WHERE id = " + message},
      {"edit the names", "POST", "/user/edit",
       R"({"username":"lockeda","firstname":"Held","lastname":"Back"})", user_row},
      {"update the profile", "POST", "/user/update", R"({"first_name":"Heldback"})", user_row},
      {"change the password", "POST", "/change_password",
       R"({"username":"lockeda","password":"password2","confirm_password":"password2"})", user_row},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so the lock is gone before the next round asks for the same row.
    HeldRows held(db, c.held);
    // Without the lock the request would simply succeed, so a failure to take it is reported here
    // and not as a wrong status.
    ASSERT_TRUE(held.Held());
    Response r = call(c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  }
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM messages"), "1");
  // The other account was registered by the same helper and never edited. Equal first names thus
  // show that neither "Held" nor "Heldback" was written, without spelling out the default.
  EXPECT_EQ(db.Scalar("SELECT first_name FROM user_tables WHERE username = 'lockeda'"),
            db.Scalar("SELECT first_name FROM user_tables WHERE username = 'lockedb'"));

  // A refusal of the data itself (here a trigger's SIGNAL) is still the
  // client's 400 with no body.
  ASSERT_EQ(db.Exec("CREATE TRIGGER `e2e_refuse` BEFORE INSERT ON `messages` FOR EACH ROW "
                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'"),
            "");
  Response refused = call("POST", "/send/message", send, token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "");
}

}  // namespace
}  // namespace e2e
