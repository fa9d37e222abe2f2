// The HTTP layer under well-formed and malformed traffic, and the orderly
// stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support/fixture.hpp"

namespace e2e {
namespace {

// Drives a server process through raw connections and through one-shot calls, and judges it by
// status codes, closed connections and rows in the database. Requests built by hand go out with
// SendRaw, so a test controls the exact bytes and when they leave. The trailing-slash paths serve
// as cheap probes: GET /user/contact/ answers 301 and POST /login/ answers 307. Tests that need a
// small body limit or a stop start a second process on the same database, leaving the shared
// server running.
class HttpTest : public ServerTest {};

TEST_F(HttpTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Connection c(Port());
  ASSERT_TRUE(c.Ok());
  Request a = MakeRequest("GET", "/user/contact/");
  Request b = MakeRequest("POST", "/login/");
  c.SendRaw(Serialize(a));
  Response first = c.Read();
  EXPECT_EQ(first.status, 301);
  // Three requests leave in one write. Neighbours have different statuses, so answers swapped
  // between them would show as 301 where 307 is due.
  c.SendRaw(Serialize(b) + Serialize(a) + Serialize(b));
  EXPECT_EQ(c.Read().status, 307);
  EXPECT_EQ(c.Read().status, 301);
  EXPECT_EQ(c.Read().status, 307);
}

TEST_F(HttpTest, ExpectContinueGetsAnInterimAnswer) {
  Connection c(Port());
  std::string body = R"({"username":"ab","password":"x"})";
  c.SendRaw("POST /login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
  // The body is held back until the 100 has been read, which proves that the interim answer does
  // not depend on body bytes.
  EXPECT_EQ(c.Read().status, 100);
  c.SendRaw(body);
  Response r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"the username or password is incorrect"})");
}

struct Malformed {
  std::string name;
  std::string bytes;
  int status;  // 0: the connection is closed without an answer
};

TEST_F(HttpTest, MalformedRequestsGetAClientErrorAndTheServerGoesOn) {
  // The garbage case passes its length, 14, because its first byte is NUL and a plain C string
  // would end there as empty.
  const std::vector<Malformed> cases = {
      {"garbage", std::string("\x00\xff\x13garbage\r\n\r\n", 14), 400},
      {"bad request line", "GET\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad content length", "POST /login HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"two content lengths",
       "POST /login HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk",
       "POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"bare line feeds", "GET /user/contact/ HTTP/1.1\nHost: x\n\n", 400},
      {"cut off body", "POST /login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"user", 0},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& m : cases) {
    {
      // The inner scope closes the bad connection before the follow-up request goes out on its
      // own.
      Connection c(Port());
      c.SendRaw(m.bytes);
      c.ShutdownWrite();  // the request ends here, whatever it announced
      Response r = c.Read();
      EXPECT_EQ(r.status, m.status) << m.name;
      if (m.status != 0) {
        EXPECT_TRUE(c.ClosedByPeer()) << m.name;
      }
    }
    Response ok = Call("POST", "/login/");
    EXPECT_EQ(ok.status, 307) << "after " << m.name;
  }
}

TEST_F(HttpTest, OversizedHeaderBlockGets431) {
  Connection c(Port());
  c.SendRaw("GET /user/contact HTTP/1.1\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.Read().status, 431);
  EXPECT_EQ(Call("POST", "/login/").status, 307);
}

TEST_F(HttpTest, BodiesOverTheLimitGet413AndWriteNothing) {
  ServerProcess small(Db(), {{"MAX_BODY_BYTES", "1024"}});
  ASSERT_TRUE(small.WaitReady());
  // substr(1) drops the opening brace of the registration body, so the padding becomes the first
  // member of one JSON object. The 1200 filler characters alone pass the 1024 limit.
  std::string padded = R"({"padding":")" + std::string(1200, 'x') + R"(",)" +
                       RegisterBody("biggy", "password1").substr(1);
  Response r = Send(small.Port(), MakeRequest("POST", "/register", padded));
  EXPECT_EQ(r.status, 413);
  Connection chunked(small.Port());
  // Chunk sizes are hexadecimal: 500 means 1280 bytes. With no Content-Length, the excess shows
  // only in the chunks themselves.
  chunked.SendRaw("POST /register HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n500\r\n" +
                  std::string(0x500, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 413);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM user_tables WHERE username = 'biggy'"), "0");
  // Under the limit the same kind of body is served.
  Response fits =
      Send(small.Port(), MakeRequest("POST", "/register", RegisterBody("smally", "password1")));
  EXPECT_EQ(fits.status, 200) << fits.body;
}

TEST_F(HttpTest, OrderlyStopFinishesTheRequestInFlight) {
  ServerProcess server(Db());
  ASSERT_TRUE(server.WaitReady());
  // Another's uncommitted account of that name keeps the registration
  // waiting on the username key inside the service.
  auto other = std::make_unique<UncommittedWrite>(
      Db(), "INSERT INTO user_tables (id, username) VALUES ('heldstopper', 'stopper')");
  ASSERT_TRUE(other->Written());
  auto pending = std::async(std::launch::async, [&] {
    Request q = MakeRequest("POST", "/register", RegisterBody("stopper", "password1"));
    return Send(server.Port(), q);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Stop needs its own thread: the request in flight cannot finish until the lock is released
  // further down, on this thread.
  auto stopped = std::async(std::launch::async, [&] { return server.Stop(SIGTERM, 15000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // New connections are no longer accepted while the old request finishes.
  Connection refused(server.Port());
  EXPECT_FALSE(refused.Ok());
  // This must come before pending.get(), which would otherwise wait on a registration still
  // blocked by the held name.
  other.reset();  // rolled back: the name is free
  Response r = pending.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM user_tables WHERE username = 'stopper'"), "1");
}

}  // namespace
}  // namespace e2e
