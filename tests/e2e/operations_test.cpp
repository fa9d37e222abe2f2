// The admin listener: health, readiness (and its turn at the start of a
// drain) and the metrics page, checked with promtool after real requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/database.hpp"
#include "support/fixture.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/tcp_proxy.hpp"

namespace e2e {
namespace {

// Runs a real server process for each test and checks its admin listener over HTTP while requests
// go to the public port. Start() picks the admin port and must come before Admin(), which reads
// that port from the fixture. The metrics tests scrape once before their workload and once after
// it, and compare the two with Sample(), so counts left by start-up do not matter. The drain and
// database tests change the server's surroundings while it runs, and expect readiness to change
// while health stays 200.
class OperationsTest : public ::testing::Test {
 protected:
  // A server whose admin listener is on a port the test knows.
  std::unique_ptr<ServerProcess> Start(std::map<std::string, std::string> env = {}) {
    // Replaces any ADMIN_ADDR the caller passed, so the server and Admin() agree on the port.
    admin_port_ = FreePort();
    env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin_port_);
    auto server = std::make_unique<ServerProcess>(db_, env);
    EXPECT_TRUE(server->WaitReady()) << server->Err();
    // Tests call Admin() straight after Start(), so the admin listener's own log line is awaited
    // too. These checks are not fatal: after a failed start the server is still returned and the
    // test goes on.
    EXPECT_TRUE(server->WaitForErr("admin listening on 127.0.0.1:" + std::to_string(admin_port_)))
        << server->Err();
    return server;
  }
  Response Admin(const std::string& target, const std::string& method = "GET") {
    return Send(admin_port_, MakeRequest(method, target));
  }
  // The value of one sample line "<series> <value>" of a scrape; 0 when absent.
  static double Sample(const std::string& scrape, const std::string& series) {
    // The leading newline ties the match to the start of a line, and the trailing space rejects
    // longer names that merely begin with the series. Both are skipped by the + 2 below: in "\nfoo
    // 5" the match is at 0 and the number at 0 + 3 + 2 = 5. A sample on the very first line would
    // not be found.
    auto at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stod(scrape.substr(at + series.size() + 2));
  }
  // promtool's exit status on `scrape`, its findings in `report`.
  static int Promtool(const std::string& scrape, std::string& report) {
    std::string in = ::testing::TempDir() + "/scrape.txt";
    std::string out = ::testing::TempDir() + "/promtool.txt";
    // The temporary stream is flushed and closed at the end of this statement, before the shell
    // opens the file.
    std::ofstream(in) << scrape;
    int status = std::system(("promtool check metrics < " + in + " > " + out + " 2>&1").c_str());
    std::ifstream r(out);
    report.assign(std::istreambuf_iterator<char>(r), {});
    // std::system returns a wait status, not an exit code, so it has to be unpacked; -1 means the
    // command did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // gtest builds a new fixture for each test, so tests do not share this object. It also outlives
  // the server, which is a local of the test body.
  TestDatabase db_;
  int admin_port_ = 0;
};

TEST_F(OperationsTest, HealthReadinessAndUnknownPaths) {
  auto server = Start();
  Response health = Admin("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  Response ready = Admin("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(Admin("/nope").status, 404);
  EXPECT_EQ(Admin("/metrics", "POST").status, 405);
  // The public port does not serve the admin paths.
  EXPECT_EQ(Send(server->Port(), MakeRequest("GET", "/healthz")).status, 403);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(OperationsTest, MetricsCountRequestsByRouteAndPassPromtool) {
  auto server = Start();
  // Sample() compares plain text, so label order and quoting must match the page exactly; a
  // mismatch would read as 0.
  const std::string info =
      R"(messenger_http_requests_total{route="/user/info",method="POST",status="200"})";
  const std::string registered =
      R"(messenger_http_requests_total{route="/register",method="POST",status="200"})";
  const std::string refused =
      R"(messenger_http_requests_total{route="/user/info",method="POST",status="403"})";
  const std::string redirected =
      R"(messenger_http_requests_total{route="unmatched",method="GET",status="301"})";
  const std::string latency =
      R"(messenger_http_request_duration_seconds_count{route="/user/info",method="POST"})";
  std::string before = Admin("/metrics").body;

  // A short mixed workload: registrations, profile reads, refusals,
  // redirects, unknown paths, a contact read.
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    std::string name = "ops" + std::to_string(i);
    Response r =
        Send(server->Port(),
             MakeRequest("POST", "/register", ServerTest::RegisterBody(name, "password-" + name)));
    ASSERT_EQ(r.status, 200) << r.body;
    tokens.push_back(Unquote(r.body));
  }
  for (int i = 0; i < 5; ++i) {
    // Tokens are used in the order 0, 1, 2, 0, 1.
    EXPECT_EQ(Send(server->Port(), MakeRequest("POST", "/user/info", "", tokens[i % 3])).status,
              200);
  }
  EXPECT_EQ(Send(server->Port(), MakeRequest("POST", "/user/info")).status, 403);
  EXPECT_EQ(Send(server->Port(), MakeRequest("GET", "/user/contact/")).status, 301);
  EXPECT_EQ(Send(server->Port(), MakeRequest("GET", "/no/such", "", tokens[0])).status, 404);
  EXPECT_EQ(Send(server->Port(), MakeRequest("GET", "/user/contact", "", tokens[1])).status, 200);

  Response scrape = Admin("/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& after = scrape.body;
  EXPECT_EQ(Sample(after, info) - Sample(before, info), 5) << after;
  EXPECT_EQ(Sample(after, registered) - Sample(before, registered), 3);
  EXPECT_EQ(Sample(after, refused) - Sample(before, refused), 1);
  EXPECT_EQ(Sample(after, redirected) - Sample(before, redirected), 1);
  // This series has no status label, so it counts the five 200 answers and the one 403: 5 + 1 = 6.
  EXPECT_EQ(Sample(after, latency) - Sample(before, latency), 6);
  // The raw path of a request that matched no route never becomes a label.
  EXPECT_EQ(after.find("/no/such"), std::string::npos);
  EXPECT_GE(Sample(after, "messenger_db_pool_connections"), 1);
  EXPECT_EQ(Sample(after, "messenger_db_pool_max_connections"), 4);
  EXPECT_GE(Sample(after, R"(messenger_open_connections{protocol="http"})"), 0);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(after, "process_open_fds"), 0);
  // The bound tells a Unix time in seconds from an uptime, which would be far smaller.
  EXPECT_GT(Sample(after, "process_start_time_seconds"), 1.6e9);

  std::string report;
  EXPECT_EQ(Promtool(after, report), 0) << report << "\n" << after;
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(OperationsTest, StatementFailuresAreCounted) {
  auto server = Start();
  const std::string failures = "messenger_db_statement_failures_total";
  double before = Sample(Admin("/metrics").body, failures);
  // Without the membership table the chat list's query fails in the
  // database.
  Response r = Send(server->Port(), MakeRequest("POST", "/register",
                                                ServerTest::RegisterBody("opsf", "password-opsf")));
  ASSERT_EQ(r.status, 200);
  // Registration comes first because the request below needs its token.
  EXPECT_EQ(db_.Exec("DROP TABLE chat_members"), "");
  EXPECT_EQ(Send(server->Port(), MakeRequest("GET", "/user/chat/list", "", Unquote(r.body))).status,
            500);
  EXPECT_GT(Sample(Admin("/metrics").body, failures), before);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(OperationsTest, ReadinessTurnsUnavailableAtOnceWhenTheDrainBegins) {
  // The long delay keeps the server draining while the checks below run.
  auto server = Start({{"DRAIN_DELAY_MS", "20000"}});
  ASSERT_EQ(Admin("/readyz").status, 200);
  server->Signal(SIGTERM);
  Response ready;
  // Sleeps for 100 * 20 ms = 2 s at most, well within the 20 s delay.
  for (int i = 0; i < 100; ++i) {  // until the signal has been handled
    ready = Admin("/readyz");
    if (ready.status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(Admin("/healthz").status, 200);
  // Still serving while the balancer takes note.
  EXPECT_EQ(Send(server->Port(), MakeRequest("POST", "/register",
                                             ServerTest::RegisterBody("opsd", "password-opsd")))
                .status,
            200);
  // A second signal ends the delay.
  EXPECT_EQ(server->Stop(SIGTERM, 10000), 0);
}

TEST_F(OperationsTest, ReadinessFollowsTheDatabase) {
  // Only the server goes through the proxy, so its database link can be cut while the database
  // itself keeps running. Declared before the server, the proxy is destroyed after it.
  TcpProxy proxy(static_cast<int>(db_.Server().port));
  auto server = Start({{"DB_PORT", std::to_string(proxy.Port())}});
  ASSERT_EQ(Admin("/readyz").status, 200);
  proxy.Cut();
  Response down = Admin("/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "database unreachable\n");
  EXPECT_EQ(Admin("/healthz").status, 200);  // health never asks the database
  proxy.Restore();
  // There is no retry here: the first probe after the link returns must already succeed.
  EXPECT_EQ(Admin("/readyz").status, 200);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace e2e
