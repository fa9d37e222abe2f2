// Clients that misbehave, by malice or by accident: over-long header lines
// and targets, open redirects, silent and slow connections, huge bodies,
// control characters meant for the logs, and a database that hangs during
// the orderly stop. After each, a normal request must still be answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/faults.hpp"
#include "support/fixture.hpp"
#include "support/tcp_proxy.hpp"
#include "support/ws_client.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class HostileClientsTest : public ServerTest {
 protected:
  // The service still answers an ordinary request on a new connection.
  static void ExpectStillServing(int port) {
    Response r = Send(port, MakeRequest("POST", "/login/"));
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Header("Location"), "/login");
  }
};

// A server whose client time-outs are all one second.
std::unique_ptr<ServerProcess> QuickServer(TestDatabase& db,
                                           std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> env = {{"HTTP_HEADER_TIMEOUT", "1"},
                                            {"HTTP_BODY_TIMEOUT", "1"},
                                            {"HTTP_WRITE_TIMEOUT", "1"},
                                            {"HTTP_IDLE_TIMEOUT", "1"}};
  for (auto& [k, v] : more) env[k] = v;
  auto server = std::make_unique<ServerProcess>(db, env);
  EXPECT_TRUE(server->WaitReady()) << server->Err();
  return server;
}

TEST_F(HostileClientsTest, HeaderValueOver64KiBGets431) {
  for (std::size_t size : {std::size_t{100000}, std::size_t{65536}}) {
    Connection c(Port());
    c.SendRaw("GET /user/contact HTTP/1.1\r\nX-Filler: " + std::string(size, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.Read().status, 431) << size;
    EXPECT_TRUE(c.ClosedByPeer()) << size;
    ExpectStillServing(Port());
  }
  // Many small fields that together stay under the block limit are fine.
  Connection many(Port());
  std::string fields;
  for (int i = 0; i < 2000; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  many.SendRaw("POST /login/ HTTP/1.1\r\n" + fields + "\r\n");
  EXPECT_EQ(many.Read().status, 307);
}

TEST_F(HostileClientsTest, LongTargetGets414AndARedirectKeepsItsQuery) {
  Connection c(Port());
  c.SendRaw("GET /user/contact/?" + std::string(70000, 'q') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Read().status, 414);
  EXPECT_TRUE(c.ClosedByPeer());
  ExpectStillServing(Port());

  std::string query = "?" + std::string(8000, 'q');
  Response r = Call("GET", "/user/contact/" + query);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/user/contact" + query);
}

TEST_F(HostileClientsTest, RedirectsNeverNameAnotherHost) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"http://elsewhere.example/register/", 307, "/register"},
      {"https://elsewhere.example/login/?a=b", 307, "/login?a=b"},
      {"http://elsewhere.example/user/contact/", 307, "/user/contact"},
  };
  for (const auto& c : cases) {
    Connection conn(Port());
    conn.SendRaw("POST " + c.target + " HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n");
    Response r = conn.Read();
    if (c.target.find("/user/contact/") != std::string::npos) {
      EXPECT_EQ(r.status, 403) << c.target;  // POST /user/contact is no route
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
  }
  ExpectStillServing(Port());
}

TEST_F(HostileClientsTest, SlowAndSilentConnectionsAreTimedOut) {
  auto server = QuickServer(Db());
  int port = server->Port();

  Connection silent(port);
  EXPECT_TRUE(silent.ClosedByPeer(5000));
  EXPECT_EQ(silent.Read().status, 0);  // closed without an answer

  Connection half_header(port);
  half_header.SendRaw("POST /login HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(half_header.Read().status, 408);
  EXPECT_TRUE(half_header.ClosedByPeer(3000));

  Connection half_body(port);
  half_body.SendRaw("POST /login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"user");
  EXPECT_EQ(half_body.Read().status, 408);

  Connection idle(port);
  idle.SendRaw(Serialize(MakeRequest("POST", "/login/")));
  EXPECT_EQ(idle.Read().status, 307);
  EXPECT_TRUE(idle.ClosedByPeer(5000));  // idle keep-alive: closed, no answer
  EXPECT_EQ(idle.Read().status, 0);

  // Answers piled up by a client that never reads: once nothing moves for
  // the write time-out, the server gives up on the connection instead of
  // holding it, so the client finds fewer answers than it asked for.
  Connection deaf(port);
  // Each answer repeats the long target in its Location, so the answers
  // asked for far exceed what the socket buffers of both ends can hold.
  const int total = 5000;
  const std::string target = "/user/contact/?" + std::string(7000, 'q');
  std::string pipelined;
  for (int i = 0; i < total; ++i) pipelined += Serialize(MakeRequest("GET", target));
  auto sender = std::async(std::launch::async, [&] { deaf.SendRaw(pipelined); });
  std::this_thread::sleep_for(milliseconds(4000));
  int answered = 0;
  while (deaf.Read().status == 301) ++answered;
  EXPECT_LT(answered, total);
  sender.get();

  ExpectStillServing(port);
}

TEST_F(HostileClientsTest, ConnectionsOverTheCapWaitTheirTurn) {
  ServerProcess server(Db(), {{"MAX_CONNECTIONS", "2"}});
  ASSERT_TRUE(server.WaitReady());
  auto first = std::make_unique<Connection>(server.Port());
  Connection second(server.Port());
  first->SendRaw(Serialize(MakeRequest("POST", "/login/")));
  second.SendRaw(Serialize(MakeRequest("POST", "/login/")));
  EXPECT_EQ(first->Read().status, 307);
  EXPECT_EQ(second.Read().status, 307);

  Connection third(server.Port());  // waits in the backlog
  third.SendRaw(Serialize(MakeRequest("POST", "/login/")));
  EXPECT_FALSE(third.ClosedByPeer(500));
  first.reset();  // one place frees up
  EXPECT_EQ(third.Read().status, 307);
  // The connections in progress were never disturbed.
  second.SendRaw(Serialize(MakeRequest("GET", "/user/contact/")));
  EXPECT_EQ(second.Read().status, 301);
}

TEST_F(HostileClientsTest, WebSocketsHoldTheirPlaceUnderTheConnectionCap) {
  const int admin_port = FreePort();
  ServerProcess server(Db(), {{"MAX_CONNECTIONS", "3"},
                              {"WS_AUTH_TIMEOUT_MS", "60000"},
                              {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin_port)}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  // Upgraded, never authenticated: each still takes a place.
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(std::make_unique<WsClient>(server.Port()));
    ASSERT_TRUE(sockets.back()->Ok()) << i;
  }
  Connection waiting(server.Port());  // waits in the backlog
  waiting.SendRaw(Serialize(MakeRequest("POST", "/login/")));
  auto answer = std::async(std::launch::async, [&] { return waiting.Read(); });
  EXPECT_EQ(answer.wait_for(milliseconds(1500)), std::future_status::timeout);
  // The admin listener is not part of the cap.
  Response metrics = Send(admin_port, MakeRequest("GET", "/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("websocket"), std::string::npos);

  sockets.pop_back();  // one place frees up, and the waiting request gets it
  EXPECT_EQ(answer.get().status, 307);
  EXPECT_FALSE(sockets.front()->Closed());
}

TEST_F(HostileClientsTest, FewFieldRoutesTakeAt64KiB) {
  std::string padding(70 * 1024, ' ');
  for (const std::string target :
       {"/register", "/login", "/change_password", "/user/edit", "/chat/direct"}) {
    Response r = Call("POST", target, "{}" + padding, "t");
    EXPECT_EQ(r.status, 413) << target;
  }
  Response del = Call("DELETE", "/delete/message", "{}" + padding, "t");
  EXPECT_EQ(del.status, 413);
  // Just under the limit the body is read and the route answers as usual.
  Response login = Call("POST", "/login",
                        R"({"username":"nobody","password":"x"})" + std::string(60 * 1024, ' '));
  EXPECT_EQ(login.status, 400);
  ExpectStillServing(Port());
}

TEST_F(HostileClientsTest, HugeBodiesStayWithinMemoryAndOthersAreStillServed) {
  auto server = std::make_unique<ServerProcess>(
      Db(), std::map<std::string, std::string>{{"ASAN_OPTIONS", "quarantine_size_mb=8"}});
  ASSERT_TRUE(server->WaitReady());
  int port = server->Port();
  Account owner = NewAccount("memo");
  Account peer = NewAccount("memp");
  Response chat =
      Call("POST", "/chat/direct", R"({"username":")" + peer.username + "\"}", owner.token);
  ASSERT_EQ(chat.status, 200);
  std::string chat_id = Unquote(chat.body);
  ASSERT_EQ(Db().Exec("INSERT INTO messages (user_table_id, chat_table_id, content) SELECT " +
                      SqlQuote(owner.id) + ", " + SqlQuote(chat_id) +
                      ", REPEAT('m', 4000) FROM seq_1_to_2000"),
            "");

  // Three clients ask for the long history and never read it.
  std::vector<std::unique_ptr<Connection>> deaf;
  for (int i = 0; i < 3; ++i) {
    deaf.push_back(std::make_unique<Connection>(port));
    deaf.back()->SendRaw(Serialize(MakeRequest("GET", "/chat/" + chat_id, "", owner.token)));
  }
  // Eight clients post 6 MB of tiny array elements at once.
  std::string users;
  users.reserve(6 << 20);
  users = R"({"chatName":"x","users":[)";
  while (users.size() < (6 << 20)) users += "{},";
  users += "{}]}";
  std::vector<std::future<Response>> posts;
  for (int i = 0; i < 8; ++i) {
    posts.push_back(std::async(std::launch::async, [&] {
      return Send(port, MakeRequest("POST", "/chat/group", users, owner.token));
    }));
  }
  std::this_thread::sleep_for(milliseconds(300));
  auto start = Clock::now();
  Response quick = Send(port, MakeRequest("GET", "/user/chat/list"));
  EXPECT_EQ(quick.status, 403);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  long peak = ResidentKb(server->Pid());
  for (auto& p : posts) {
    Response r = p.get();
    EXPECT_EQ(r.status, 400) << r.body;
    peak = std::max(peak, ResidentKb(server->Pid()));
  }
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 300 * 1024) << "resident kB";
  ExpectStillServing(port);
}

TEST_F(HostileClientsTest, ASlowSteadyReaderGetsTheWholeHistoryAndAStoppedOneIsCutOff) {
  // A write time-out of three seconds: far less than a whole piece of the
  // answer takes at this reader's pace, and room enough for a busy machine.
  auto server = QuickServer(Db(), {{"HTTP_WRITE_TIMEOUT", "3"}});
  Account owner = NewAccount("slowr");
  Account peer = NewAccount("slowp");
  Response chat =
      Call("POST", "/chat/direct", R"({"username":")" + peer.username + "\"}", owner.token);
  ASSERT_EQ(chat.status, 200);
  std::string chat_id = Unquote(chat.body);
  constexpr int kMessages = 300;  // 16 kB each: 4.8 MB in all
  ASSERT_EQ(Db().Exec("INSERT INTO messages (user_table_id, chat_table_id, content) SELECT " +
                      SqlQuote(owner.id) + ", " + SqlQuote(chat_id) +
                      ", REPEAT('s', 16000) FROM seq_1_to_" + std::to_string(kMessages)),
            "");
  const std::string request = Serialize(MakeRequest("GET", "/chat/" + chat_id, "", owner.token));

  // Reads at most 800 kB/s: seconds for the whole answer, but never a
  // second without progress.
  Connection slow(server->Port());
  slow.Throttle(16 * 1024, 20);
  slow.SendRaw(request);
  Connection stopped(server->Port());
  stopped.SendRaw(request);
  Response whole = slow.Read();
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_GT(whole.body.size(), std::size_t{kMessages} * 16000);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = whole.body.find("\"Content\":\"sss", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, std::size_t{kMessages});
  EXPECT_EQ(whole.body.back(), ']');

  // The client that stopped reading long ago was let go, its answer cut short.
  Response cut = stopped.Read();
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete);
  ExpectStillServing(server->Port());
}

TEST_F(HostileClientsTest, ClientTextCannotForgeOrFloodTheLogs) {
  Account a = NewAccount("logs");
  std::size_t err_from = Server().Err().size();
  std::size_t out_from = Server().Out().size();

  Response r = Call("GET", "/chat/abc%0aFORGED%1b[31m", "", a.token);
  EXPECT_NE(r.status, 0);
  ASSERT_TRUE(LoggedSince(Server(), err_from, "abc\\nFORGED\\x1b[31m"));
  std::string err = Server().Err().substr(err_from);
  EXPECT_EQ(err.find("\nFORGED"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);

  // A failed look-up traces its statement: the long name is cut, not copied.
  std::string name(60000, 'n');
  Response direct = Call("POST", "/chat/direct", R"({"username":")" + name + "\"}", a.token);
  EXPECT_NE(direct.status, 0);
  ASSERT_TRUE(Server().WaitForOut("more bytes]"));
  std::string out = Server().Out().substr(out_from);
  EXPECT_LT(out.size(), 8000u);
  EXPECT_EQ(out.find(std::string(2000, 'n')), std::string::npos);
}

TEST(HostileDatabase, HungDatabaseAnswers500FastAndStopKeepsItsPromise) {
  TestDatabase db;
  TcpProxy proxy(static_cast<int>(db.Server().port));
  ServerProcess server(db,
                       {{"DB_PORT", std::to_string(proxy.Port())}, {"DB_STATEMENT_TIMEOUT", "2"}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  auto form = [](const std::string& name) { return ServerTest::RegisterBody(name, "password1"); };
  ASSERT_EQ(Send(server.Port(), MakeRequest("POST", "/register", form("early"))).status, 200);

  proxy.Freeze();
  auto start = Clock::now();
  Response hung = Send(server.Port(), MakeRequest("POST", "/register", form("hung")));
  EXPECT_EQ(hung.status, 500) << hung.body;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));

  // A request in flight on the hung database does not hold the stop.
  auto pending = std::async(std::launch::async, [&] {
    return Send(server.Port(), MakeRequest("POST", "/register", form("pending")));
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(server.Stop(SIGTERM, 15000), 0);
  pending.get();
  proxy.Thaw();
}

TEST(HostileDatabase, StopAfterTheDrainTimeOutEvenWithAWorkerBlocked) {
  TestDatabase db;
  TcpProxy proxy(static_cast<int>(db.Server().port));
  ServerProcess server(db,
                       {{"DB_PORT", std::to_string(proxy.Port())}, {"DB_STATEMENT_TIMEOUT", "60"}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  proxy.Freeze();
  auto pending = std::async(std::launch::async, [&] {
    return Send(server.Port(),
                MakeRequest("POST", "/register", ServerTest::RegisterBody("blocked", "password1")));
  });
  std::this_thread::sleep_for(milliseconds(500));
  auto start = Clock::now();
  EXPECT_EQ(server.Stop(SIGTERM, 30000), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(pending.get().status, 0);
  proxy.Thaw();
}

}  // namespace
}  // namespace e2e
