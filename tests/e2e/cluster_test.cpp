// scripts/cluster.sh under steady writes: three processes behind HAProxy on
// loopback, one killed with SIGKILL and one restarted with SIGTERM. Every
// write answered 200 must be stored exactly once, the rolling restart must
// cost no request, and the SIGKILL only the requests of about one health
// check interval. Live clients connected through HAProxy reconnect with the
// last event number they saw and receive every stored message once.
#include "support/cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "support/database.hpp"
#include "support/fixture.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {
namespace {

struct Outcome {
  Clock::time_point at;  // when the answer came
  int status;            // 0: no answer
  bool registration;     // otherwise a message
  std::string key;       // the username or the message text
};

bool Failed(int status) { return status == 0 || status >= 500; }

TEST(ClusterTest, RollingRestartAndKilledProcessUnderSteadyWrites) {
  TestDatabase db;
  // HAProxy and three processes, then three admin listeners.
  int front = FreeRange(7), admin = front + 4;
  ASSERT_NE(front, 0);
  auto env = ServerEnv(db);
  env.erase("ADMIN_ADDR");
  env["CLUSTER_SIZE"] = "3";
  env["CLUSTER_PORT"] = std::to_string(front);
  env["CLUSTER_ADMIN_PORT"] = std::to_string(admin);
  env["CLUSTER_BIND"] = "127.0.0.1";
  env["CLUSTER_DIR"] = ::testing::TempDir() + "/cluster-" + std::to_string(getpid());
  env["MESSENGER_SERVER"] = MESSENGER_SERVER_PATH;
  Cluster cluster(env);

  const std::regex process_line(R"(process (\d) pid (\d+) port (\d+) admin 127\.0\.0\.1:(\d+))");
  int ready = cluster.WaitLine(std::regex("ready " + std::to_string(front)), 0, 240);
  ASSERT_EQ(ready, 3) << cluster.Err();
  std::map<int, int> pids;
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    std::string line = cluster.Line(static_cast<std::size_t>(i));
    ASSERT_TRUE(std::regex_match(line, m, process_line)) << line;
    EXPECT_EQ(std::stoi(m[3]), front + std::stoi(m[1]));
    EXPECT_EQ(std::stoi(m[4]), admin + std::stoi(m[1]) - 1);
    pids[std::stoi(m[1])] = std::stoi(m[2]);
  }

  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& token = "") {
    return Send(front, MakeRequest(method, target, body, token));
  };

  // Two accounts and their chat, for the message writes, and live clients of
  // both members, spread over the processes by HAProxy.
  LivePair pair;
  ASSERT_NO_FATAL_FAILURE(OpenLivePair(front, "cluster", pair));
  const std::string& token = pair.token_a;
  const std::string& chat_id = pair.chat;
  auto& listeners = pair.listeners;

  std::atomic<bool> stop{false};
  std::mutex outcomes_mutex;
  std::vector<Outcome> outcomes;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        bool registration = n % 2 == 0;
        std::string key = "cw" + std::to_string(w) + "n" + std::to_string(n);
        Response r =
            registration
                ? call("POST", "/register", ServerTest::RegisterBody(key, "password-" + key))
                : call("POST", "/send/message",
                       R"({"chatID":")" + chat_id + R"(","content":")" + key + "\"}", token);
        std::lock_guard lock(outcomes_mutex);
        outcomes.push_back({Clock::now(), r.status, registration, key});
      }
    });
  }
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

  pause(2000);
  auto killed_at = Clock::now();
  kill(pids[1], SIGKILL);
  int restarted = cluster.WaitLine(std::regex(R"(process 1 pid \d+ .*)"), 4, 120);
  EXPECT_GT(restarted, 0) << cluster.Err();
  pause(1000);
  auto rolling_from = Clock::now();
  kill(pids[2], SIGTERM);
  int rolled = cluster.WaitLine(std::regex(R"(process 2 pid \d+ .*)"), 4, 120);
  EXPECT_GT(rolled, 0) << cluster.Err();
  pause(1500);
  auto rolling_to = Clock::now();
  stop = true;
  for (auto& t : writers) t.join();

  // Requests answered 5xx or not at all, by phase.
  int before_kill = 0, rolling_failures = 0, answered = 0;
  Clock::time_point last_kill_failure = killed_at;
  for (const auto& o : outcomes) {
    if (o.status == 200) ++answered;
    if (!Failed(o.status)) continue;
    if (o.at < killed_at) {
      ++before_kill;
    } else if (o.at < rolling_from) {
      last_kill_failure = std::max(last_kill_failure, o.at);
    } else if (o.at <= rolling_to) {
      ++rolling_failures;
    }
  }
  auto kill_window_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(last_kill_failure - killed_at).count();
  std::printf("cluster: %zu writes, %d answered 200; failures after SIGKILL for %lld ms\n",
              outcomes.size(), answered, static_cast<long long>(kill_window_ms));
  ::testing::Test::RecordProperty("sigkill_failure_window_ms", std::to_string(kill_window_ms));
  EXPECT_EQ(before_kill, 0);
  EXPECT_EQ(rolling_failures, 0);
  // The health check runs every second; allow for the check's own time.
  EXPECT_LE(kill_window_ms, 2500);
  EXPECT_GT(answered, 20);

  // Every write answered 200 is stored exactly once.
  std::map<std::string, int> users, messages;
  for (const auto& row : db.Query("SELECT username, COUNT(*) FROM user_tables "
                                  "WHERE username LIKE 'cw%' GROUP BY username")) {
    users[*row[0]] = std::stoi(*row[1]);
  }
  for (const auto& row : db.Query("SELECT content, COUNT(*) FROM messages WHERE chat_table_id = " +
                                  SqlQuote(chat_id) + " GROUP BY content")) {
    messages[*row[0]] = std::stoi(*row[1]);
  }
  int missing = 0, doubled = 0;
  for (const auto& o : outcomes) {
    if (o.status != 200) continue;
    int stored = o.registration ? users[o.key] : messages[o.key];
    if (stored == 0) ++missing;
    if (stored > 1) ++doubled;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  for (const auto& [text, count] : messages) EXPECT_EQ(count, 1) << text;

  // Every live client, whatever happened to its process, receives every
  // stored message (so every one answered 200) once, and nothing else.
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    bool caught_up = true;
    for (const auto& l : listeners)
      caught_up = caught_up && l->Received().size() >= messages.size();
    if (caught_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int reconnects = 0;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE("live client " + std::to_string(i));
    Listener& l = *listeners[i];
    std::map<std::string, int> received = l.Received();
    int missed = 0, twice = 0;
    for (const auto& [text, count] : messages) {
      auto it = received.find(text);
      if (it == received.end())
        ++missed;
      else if (it->second > 1)
        ++twice;
    }
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(received.size(), messages.size());
    EXPECT_EQ(l.OutOfOrder(), 0);
    EXPECT_EQ(l.Resyncs(), 0);
    reconnects += l.Reconnects();
  }
  std::printf("cluster: %zu messages stored; live clients reconnected %d times\n", messages.size(),
              reconnects);
  // Clients sat on the killed and the restarted process.
  EXPECT_GE(reconnects, 1);
  listeners.clear();

  // Ctrl-C or SIGTERM to the script stops everything it started.
  std::set<int> last_pids;
  for (std::size_t i = 0; i < cluster.LineCount(); ++i) {
    std::string line = cluster.Line(i);
    std::smatch pm;
    if (std::regex_match(line, pm, process_line)) last_pids.insert(std::stoi(pm[2]));
  }
  EXPECT_EQ(cluster.Stop(), 143);
  for (int pid : last_pids) EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " still runs";
}

// Behind HAProxy every connection comes from HAProxy's address; its PROXY
// header tells the processes who the client is, so one client failing
// logins is refused without refusing the others.
TEST(ClusterTest, AClientFailingLoginsThroughHAProxyLocksOutOnlyItself) {
  TestDatabase db;
  int front = FreeRange(5), admin = front + 3;
  ASSERT_NE(front, 0);
  auto env = ServerEnv(db);
  env.erase("ADMIN_ADDR");
  env["CLUSTER_SIZE"] = "2";
  env["CLUSTER_PORT"] = std::to_string(front);
  env["CLUSTER_ADMIN_PORT"] = std::to_string(admin);
  env["CLUSTER_BIND"] = "127.0.0.1";
  env["CLUSTER_DIR"] = ::testing::TempDir() + "/cluster-proxy-" + std::to_string(getpid());
  env["MESSENGER_SERVER"] = MESSENGER_SERVER_PATH;
  env["LOGIN_FAILURES_PER_ADDRESS"] = "5";
  Cluster cluster(env);
  ASSERT_EQ(cluster.WaitLine(std::regex("ready " + std::to_string(front)), 0, 240), 2)
      << cluster.Err();

  Response owner = Send(
      front,
      MakeRequest("POST", "/register", ServerTest::RegisterBody("proxied", "password-proxied")));
  ASSERT_EQ(owner.status, 200) << owner.body;
  const std::string good = R"({"username":"proxied","password":"password-proxied"})";
  const std::string unknown = R"({"username":"nobody-here","password":"password1"})";
  // Each process refuses the address after five failures: of 20 tries at
  // most 10 are answered, the rest refused.
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    Response r = SendFrom("127.0.0.2", front, MakeRequest("POST", "/login", unknown));
    if (r.status == 429) ++refused;
  }
  EXPECT_GE(refused, 10);
  for (int i = 0; i < 4; ++i) {
    Response r = SendFrom("127.0.0.3", front, MakeRequest("POST", "/login", good));
    EXPECT_EQ(r.status, 200) << i << r.body;
  }
}

}  // namespace
}  // namespace e2e
