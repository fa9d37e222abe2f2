// The database going away while the service runs, and coming back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fixture.hpp"
#include "support/tcp_proxy.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DatabaseOutage, RequestsFailFastAndServiceRecoversWithoutRestart) {
  TestDatabase db;
  TcpProxy proxy(static_cast<int>(db.Server().port));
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
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    Response reg = call("POST", "/register", form("during" + std::to_string(i)));
    EXPECT_EQ(reg.status, 500) << reg.body;
    EXPECT_EQ(reg.body, R"({"error":"internal server error"})");
    // The token is still good: the failure is the server's, not the client's.
    Response info = call("POST", "/user/info", "", token);
    EXPECT_EQ(info.status, 500);
    EXPECT_EQ(info.body, R"({"error":"internal server error"})");
    Response post = call("POST", "/send/message", R"({"chatID":"c","content":"x"})", token);
    EXPECT_EQ(post.status, 500);
    EXPECT_EQ(post.body, R"({"error":"internal server error"})");
    Response login = call("POST", "/login", R"({"username":"before","password":"password1"})");
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(login.body, R"({"error":"internal server error"})");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }

  proxy.Restore();
  Response after = call("POST", "/register", form("after"));
  EXPECT_EQ(after.status, 200) << after.body;
  Response info = call("POST", "/user/info", "", token);
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"username\":\"before\""), std::string::npos) << info.body;

  auto names = db.Query("SELECT username FROM user_tables ORDER BY username");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0][0], "after");
  EXPECT_EQ(names[1][0], "before");
}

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
    proxy.Cut();
    proxy.Restore();
    Response logged_in = call("POST", "/login", login);
    EXPECT_EQ(logged_in.status, 200) << round << logged_in.body;
  }
}

}  // namespace
}  // namespace e2e
