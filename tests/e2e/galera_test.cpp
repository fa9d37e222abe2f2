// scripts/cluster.sh with DB_NODES=3: three service processes on a Galera
// cluster of three MariaDB nodes behind the database front, under steady
// writes (registrations, posts, direct chats, contacts), while nodes are
// killed and stopped, in one start of the cluster:
//  1. a node that is not the writer is killed: no request fails;
//  2. the writer is killed: writes fail only during the failover and are
//     served again within 10 s; every write answered 200 is on each
//     surviving node exactly once; cluster.sh starts the node again, it
//     rejoins, and all three nodes hold the same rows;
//  3. two nodes are stopped (SIGSTOP), one after the other: the last one
//     left loses quorum, writes answer 500 within the statement timeout and
//     /readyz turns 503; when one of the two returns (SIGCONT), service
//     comes back by itself.
// Live clients resume with `since` through all of it and receive every
// stored message once, in order.
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/token.hpp"
#include "support/cluster.hpp"
#include "support/database.hpp"
#include "support/fixture.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The server's DB_STATEMENT_TIMEOUT when not set, as the processes here run.
constexpr long kStatementTimeoutMs = 5000;
const std::string kDatabase = "messenger";

long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }
void Pause(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// One statement straight to a node's client port as root; the rows as
// texts ("NULL" for NULL). Fails the test when the node does not answer.
std::vector<std::vector<std::string>> OnNode(int port, const std::string& password,
                                             const std::string& sql, bool quiet = false) {
  std::vector<std::vector<std::string>> rows;
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 5;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string error;
  if (mysql_real_connect(m, "127.0.0.1", "root", password.c_str(), kDatabase.c_str(),
                         static_cast<unsigned>(port), nullptr, 0) == nullptr ||
      mysql_real_query(m, sql.data(), sql.size()) != 0) {
    error = mysql_error(m);
  } else if (MYSQL_RES* res = mysql_store_result(m)) {
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::vector<std::string> out;
      for (unsigned i = 0; i < n; ++i) out.emplace_back(row[i] != nullptr ? row[i] : "NULL");
      rows.push_back(std::move(out));
    }
    mysql_free_result(res);
  }
  mysql_close(m);
  if (!quiet) {
    EXPECT_EQ(error, "") << "node on port " << port << ": " << sql;
  }
  return rows;
}

// A node's wsrep status variables by name (lower case), empty when it does
// not answer.
std::map<std::string, std::string> NodeStatus(int port, const std::string& password) {
  std::map<std::string, std::string> status;
  for (const auto& row :
       OnNode(port, password,
              "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state', "
              "'wsrep_last_committed', 'wsrep_cluster_size', 'wsrep_local_recv_queue', "
              "'wsrep_cluster_status')",
              true)) {
    status[row[0]] = row[1];
  }
  return status;
}

// Waits (up to `limit`) until the nodes on `ports` are Synced in the
// Primary component (of `size` nodes, unless 0), with nothing left to apply
// and the same last committed write.
bool WaitSettled(const std::vector<int>& ports, const std::string& password, seconds limit,
                 std::size_t size = 0) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline; Pause(200)) {
    std::set<std::string> committed;
    bool settled = true;
    for (int port : ports) {
      auto s = NodeStatus(port, password);
      settled = settled && s["wsrep_local_state"] == "4" &&
                s["wsrep_cluster_status"] == "Primary" &&
                (size == 0 || s["wsrep_cluster_size"] == std::to_string(size)) &&
                s["wsrep_local_recv_queue"] == "0";
      committed.insert(s["wsrep_last_committed"]);
    }
    if (settled && committed.size() == 1) return true;
  }
  return false;
}

enum class Kind { kRegistration, kMessage, kChat, kContact };

struct Outcome {
  Clock::time_point sent, at;  // when the request went out, when the answer came
  int status;                  // 0: no answer
  Kind kind;
  std::string key;  // the username, the message text, the chat id, the contact's id
};

bool Failed(int status) { return status == 0 || status >= 500; }

// Writers through the service's HAProxy, as many threads as asked, each
// cycling through: register a new account, post to the chat of `owner`,
// open a direct chat from `owner` with the account it registered, add that
// account to `owner`'s contacts.
class Load {
 public:
  Load(int port, std::string token, std::string chat)
      : port_(port), token_(std::move(token)), chat_(std::move(chat)) {}
  ~Load() { Stop(); }

  void Start(int threads) {
    stop_ = false;
    for (int w = 0; w < threads; ++w) threads_.emplace_back([this] { Write(); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Every outcome so far.
  std::vector<Outcome> Outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  // Waits (up to `limit`) until writes have gone well for a while: at least
  // `least` since `from`, and for the last 1.5 s every answer was 200.
  void WaitFlowing(Clock::time_point from, milliseconds least, seconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; Pause(200)) {
      auto now = Clock::now();
      if (now - from < least) continue;
      int ok = 0, bad = 0;
      for (const auto& o : Outcomes()) {
        if (o.at < now - milliseconds(1500)) continue;
        (o.status == 200 ? ok : bad) += 1;
      }
      if (ok > 0 && bad == 0) return;
    }
  }

 private:
  void Write() {
    std::deque<std::pair<std::string, std::string>> fresh;  // username, id
    for (int n = 0; !stop_; ++n) {
      std::string key = "gl" + std::to_string(counter_++);
      Request q;
      Kind kind = Kind::kRegistration;
      switch (n % 4) {
        case 0:
          q = MakeRequest("POST", "/register", ServerTest::RegisterBody(key, "password-" + key));
          break;
        case 1:
          kind = Kind::kMessage;
          q = MakeRequest("POST", "/send/message",
                          R"({"chatID":")" + chat_ + R"(","content":")" + key + "\"}", token_);
          break;
        case 2:
          if (fresh.empty()) continue;
          kind = Kind::kChat;
          q = MakeRequest("POST", "/chat/direct", R"({"username":")" + fresh.front().first + "\"}",
                          token_);
          break;
        default:
          if (fresh.empty()) continue;
          kind = Kind::kContact;
          key = fresh.front().second;
          fresh.pop_front();
          q = MakeRequest("POST", "/user/contact/" + key, "", token_);
          break;
      }
      auto sent = Clock::now();
      Response r = Send(port_, q);
      if (r.status == 200 && kind == Kind::kRegistration) {
        auto id = auth::ValidateToken(Unquote(r.body), auth::TokenKey(kTestTokenKey));
        if (id) fresh.emplace_back(key, *id);
      }
      if (r.status == 200 && kind == Kind::kChat) key = Unquote(r.body);
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back({sent, Clock::now(), r.status, kind, key});
      }
      // As a client would, it waits a moment before trying again.
      if (Failed(r.status)) Pause(50);
    }
  }

  int port_;
  std::string token_, chat_;
  std::atomic<bool> stop_{false};
  std::atomic<int> counter_{0};
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// How many writes answered 200 a node does not hold exactly once.
int NotExactlyOnce(int port, const std::string& password, const std::vector<Outcome>& outcomes,
                   const std::string& owner_id, const std::string& chat) {
  std::map<std::string, int> users, messages, chats, members, contacts;
  for (const auto& row : OnNode(port, password,
                                "SELECT username, COUNT(*) FROM user_tables "
                                "WHERE username LIKE 'gl%' GROUP BY username")) {
    users[row[0]] = std::stoi(row[1]);
  }
  for (const auto& row : OnNode(port, password,
                                "SELECT content, COUNT(*) FROM messages WHERE chat_table_id = " +
                                    SqlQuote(chat) + " GROUP BY content")) {
    messages[row[0]] = std::stoi(row[1]);
  }
  for (const auto& row :
       OnNode(port, password, "SELECT id, COUNT(*) FROM chat_tables GROUP BY id")) {
    chats[row[0]] = std::stoi(row[1]);
  }
  for (const auto& row : OnNode(port, password,
                                "SELECT chat_table_id, COUNT(*) FROM chat_members "
                                "GROUP BY chat_table_id")) {
    members[row[0]] = std::stoi(row[1]);
  }
  for (const auto& row : OnNode(port, password,
                                "SELECT contact_id, COUNT(*) FROM contact_tables "
                                "WHERE user_table_id = " +
                                    SqlQuote(owner_id) + " GROUP BY contact_id")) {
    contacts[row[0]] = std::stoi(row[1]);
  }
  int wrong = 0;
  for (const auto& o : outcomes) {
    if (o.status != 200) continue;
    bool once = false;
    switch (o.kind) {
      case Kind::kRegistration:
        once = users[o.key] == 1;
        break;
      case Kind::kMessage:
        once = messages[o.key] == 1;
        break;
      case Kind::kChat:
        once = chats[o.key] == 1 && members[o.key] == 2;
        break;
      case Kind::kContact:
        once = contacts[o.key] == 1;
        break;
    }
    if (!once) ++wrong;
  }
  // No message is stored twice, answered or not.
  for (const auto& [text, count] : messages) {
    if (count != 1) ++wrong;
  }
  return wrong;
}

// Each table's CHECKSUM TABLE on the node.
std::map<std::string, std::string> Checksums(int port, const std::string& password) {
  std::string tables;
  for (const auto& row : OnNode(port, password,
                                "SELECT GROUP_CONCAT(table_name ORDER BY table_name) FROM "
                                "information_schema.tables WHERE table_schema = DATABASE() "
                                "AND table_type = 'BASE TABLE'")) {
    tables = row[0];
  }
  std::map<std::string, std::string> sums;
  for (const auto& row : OnNode(port, password, "CHECKSUM TABLE " + tables)) sums[row[0]] = row[1];
  return sums;
}

// The longest stretch after `from` (up to the last outcome) without a write
// answered 200, and the last failure after `from`.
struct Gap {
  long longest_ms = 0;
  long last_failure_ms = -1;
};
Gap GapAfter(const std::vector<Outcome>& outcomes, Clock::time_point from, Clock::time_point to) {
  std::vector<Clock::time_point> ok;
  Gap gap;
  for (const auto& o : outcomes) {
    if (o.at < from || o.at > to) continue;
    if (o.status == 200) ok.push_back(o.at);
    if (Failed(o.status)) gap.last_failure_ms = std::max(gap.last_failure_ms, Ms(o.at - from));
  }
  std::sort(ok.begin(), ok.end());
  Clock::time_point previous = from;
  for (auto t : ok) {
    gap.longest_ms = std::max(gap.longest_ms, Ms(t - previous));
    previous = t;
  }
  gap.longest_ms = std::max(gap.longest_ms, Ms(to - previous));
  return gap;
}

int Readyz(int admin_port) { return Send(admin_port, MakeRequest("GET", "/readyz")).status; }

// True while process `pid` exists and has not ended (a zombie has).
bool Running(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(GaleraTest, NodesKilledAndStoppedUnderSteadyWrites) {
  auto test_start = Clock::now();
  // HAProxy and three processes, three admin listeners, then the database
  // front and four ports for each of three nodes.
  int front = FreeRange(20), admin = front + 4, galera = front + 7;
  ASSERT_NE(front, 0);
  std::random_device random;
  const std::string password = "galera-test-" + std::to_string(random());
  const std::string dir = ::testing::TempDir() + "/galera-" + std::to_string(getpid());
  std::map<std::string, std::string> env = {
      {"TOKEN_KEY", kTestTokenKey},
      {"DB_USER", "root"},
      {"DB_PASSWORD", password},
      {"DB_NAME", kDatabase},
      {"DB_POOL_SIZE", "4"},
      {"REGISTRATIONS_PER_ADDRESS", "0"},
      {"CLUSTER_SIZE", "3"},
      {"CLUSTER_PORT", std::to_string(front)},
      {"CLUSTER_ADMIN_PORT", std::to_string(admin)},
      {"CLUSTER_BIND", "127.0.0.1"},
      {"CLUSTER_DIR", dir + "/cluster"},
      {"MESSENGER_SERVER", MESSENGER_SERVER_PATH},
      {"DB_NODES", "3"},
      {"GALERA_DIR", dir + "/galera"},
      {"GALERA_PORT", std::to_string(galera)},
      {"GALERA_GCACHE_SIZE", "32M"},
      // A killed process loses nothing the kernel holds: durability on
      // disk is not what this test is about, and flushing costs time.
      {"GALERA_OPTIONS",
       "--innodb-flush-log-at-trx-commit=2 --sync-binlog=0 --innodb-log-file-size=16M "
       "--innodb-buffer-pool-size=64M"}};
  // Node -> its mariadbd's pid, its client port, from the `db` lines.
  std::map<int, int> pid, port;
  // The nodes run in sessions of their own; should cluster.sh fail to stop
  // them, none outlives the test.
  struct KillLeftOver {
    std::map<int, int>& pids;
    ~KillLeftOver() {
      for (const auto& [node, node_pid] : pids) {
        if (Running(node_pid)) kill(node_pid, SIGKILL);
      }
    }
  } kill_left_over{pid};
  auto cluster = std::make_unique<Cluster>(
      env, std::vector<std::string>{"DB_HOST", "DB_PORT", "ADMIN_ADDR", "DB_STATEMENT_TIMEOUT"});

  const std::regex db_line(R"(db (\d) pid (\d+) port (\d+))");
  int ready = cluster->WaitLine(std::regex("ready " + std::to_string(front)), 0, 300);
  ASSERT_EQ(ready, 6) << cluster->Err();
  std::printf("galera: cluster ready after %ld ms\n", Ms(Clock::now() - test_start));
  auto read_db_lines = [&](std::size_t from) {
    for (std::size_t i = from; i < cluster->LineCount(); ++i) {
      std::smatch m;
      std::string line = cluster->Line(i);
      if (!std::regex_match(line, m, db_line)) continue;
      pid[std::stoi(m[1])] = std::stoi(m[2]);
      port[std::stoi(m[1])] = std::stoi(m[3]);
    }
  };
  read_db_lines(0);
  ASSERT_EQ(pid.size(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(port[i], galera + 4 * i - 3);
  // Waits for node `i`'s line to come again after line `after`.
  auto wait_rejoined = [&](int i, std::size_t after) {
    int line =
        cluster->WaitLine(std::regex("db " + std::to_string(i) + R"( pid \d+ .*)"), after, 120);
    EXPECT_GT(line, 0) << cluster->Err();
    read_db_lines(after);
    return line > 0;
  };

  // The chat's owner and member, the chat, and live clients of both.
  LivePair pair;
  ASSERT_NO_FATAL_FAILURE(OpenLivePair(front, "galera", pair));
  const std::string& token = pair.token_a;
  const std::string& chat = pair.chat;
  auto& listeners = pair.listeners;
  auto owner_id = auth::ValidateToken(token, auth::TokenKey(kTestTokenKey));
  ASSERT_TRUE(owner_id.has_value());

  Load load(front, token, chat);
  load.Start(4);

  // 1. Node 3 is not the writer (node 1 is, while it is healthy).
  Pause(1500);
  auto phase1_from = Clock::now();
  kill(pid[3], SIGKILL);
  wait_rejoined(3, static_cast<std::size_t>(ready));
  Pause(1000);
  auto phase1_to = Clock::now();
  {
    int failed = 0, answered = 0;
    for (const auto& o : load.Outcomes()) {
      if (o.at < phase1_from || o.at > phase1_to) continue;
      if (o.status == 200) ++answered;
      if (o.status != 200) ++failed;
    }
    auto gap = GapAfter(load.Outcomes(), phase1_from, phase1_to);
    std::printf(
        "galera: node 3 killed and back in %ld ms; %d writes, %d failed, longest wait %ld ms\n",
        Ms(phase1_to - phase1_from), answered + failed, failed, gap.longest_ms);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 0);
  }

  // 2. The writer, node 1, killed; live clients drop their connections at
  // the same moment and resume while the database fails over.
  std::size_t lines_before_kill = cluster->LineCount();
  auto killed_at = Clock::now();
  kill(pid[1], SIGKILL);
  for (auto& l : listeners) l->Drop();
  load.WaitFlowing(killed_at, milliseconds(4000), seconds(30));
  auto phase2_to = Clock::now();
  load.Stop();
  {
    auto outcomes = load.Outcomes();
    auto gap = GapAfter(outcomes, killed_at, phase2_to);
    int failed = 0;
    for (const auto& o : outcomes) failed += o.at >= killed_at && Failed(o.status) ? 1 : 0;
    std::printf(
        "galera: writer killed: %d writes failed, the last %ld ms after the kill; "
        "no write answered 200 for %ld ms at most\n",
        failed, gap.last_failure_ms, gap.longest_ms);
    ::testing::Test::RecordProperty("failover_no_write_ms", std::to_string(gap.longest_ms));
    ::testing::Test::RecordProperty("failover_last_failure_ms",
                                    std::to_string(gap.last_failure_ms));
    EXPECT_LT(gap.longest_ms, 10000);
    EXPECT_LT(gap.last_failure_ms, 10000);
    // The survivors hold every write answered 200, once.
    EXPECT_TRUE(WaitSettled({port[2], port[3]}, password, seconds(30)));
    EXPECT_EQ(NotExactlyOnce(port[2], password, outcomes, *owner_id, chat), 0);
    EXPECT_EQ(NotExactlyOnce(port[3], password, outcomes, *owner_id, chat), 0);
  }
  // cluster.sh starts node 1 again; it catches up with the others.
  ASSERT_TRUE(wait_rejoined(1, lines_before_kill));
  ASSERT_TRUE(WaitSettled({port[1], port[2], port[3]}, password, seconds(60), 3));
  auto sums = Checksums(port[1], password);
  EXPECT_GE(sums.size(), 7u);
  EXPECT_EQ(Checksums(port[2], password), sums);
  EXPECT_EQ(Checksums(port[3], password), sums);

  // 3. Quorum lost: node 3 stopped (the others go on as two), then the
  // writer's last partner, node 1. The writer is left alone and refuses
  // writes; when node 1 returns the two have their majority back.
  auto phase3_from = Clock::now();
  load.Start(4);
  Pause(1000);
  kill(pid[3], SIGSTOP);
  for (auto deadline = Clock::now() + seconds(20); Clock::now() < deadline; Pause(100)) {
    if (NodeStatus(port[2], password)["wsrep_cluster_size"] == "2") break;
  }
  EXPECT_EQ(NodeStatus(port[2], password)["wsrep_cluster_size"], "2");
  Pause(1000);
  // For each process, the milliseconds from `from` until its /readyz answers
  // `status`; -1 for one that did not within `limit`.
  auto readyz_times = [&](int status, Clock::time_point from, seconds limit) {
    std::vector<int> ms(3, -1);
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; Pause(100)) {
      for (int i = 0; i < 3; ++i) {
        if (ms[i] < 0 && Readyz(admin + i) == status) {
          ms[i] = static_cast<int>(Ms(Clock::now() - from));
        }
      }
      if (*std::min_element(ms.begin(), ms.end()) >= 0) break;
    }
    return ms;
  };
  auto quorum_lost_at = Clock::now();
  kill(pid[1], SIGSTOP);
  // Every process's /readyz turns 503 once no node behind the front passes.
  std::vector<int> unready_ms = readyz_times(503, quorum_lost_at, seconds(20));
  for (int i = 0; i < 3; ++i) EXPECT_GE(unready_ms[i], 0) << "process " << i + 1;
  Pause(3000);
  auto returned_at = Clock::now();
  kill(pid[1], SIGCONT);
  std::vector<int> ready_again = readyz_times(200, returned_at, seconds(30));
  for (int i = 0; i < 3; ++i) EXPECT_GE(ready_again[i], 0) << "process " << i + 1;
  Pause(2000);
  auto phase3_to = Clock::now();
  kill(pid[3], SIGCONT);
  load.Stop();
  {
    auto outcomes = load.Outcomes();
    long slowest_failure = 0, first_ok_after_return = -1;
    int failed = 0, ok_before_loss = 0;
    for (const auto& o : outcomes) {
      if (o.sent < phase3_from || o.at > phase3_to) continue;
      if (o.at < quorum_lost_at && o.status == 200) ++ok_before_loss;
      if (Failed(o.status)) {
        ++failed;
        slowest_failure = std::max(slowest_failure, Ms(o.at - o.sent));
      }
      if (o.status == 200 && o.sent >= returned_at) {
        long ms = Ms(o.at - returned_at);
        if (first_ok_after_return < 0 || ms < first_ok_after_return) first_ok_after_return = ms;
      }
    }
    std::printf(
        "galera: quorum lost: %d writes failed, the slowest answered in %ld ms; "
        "/readyz 503 after %d/%d/%d ms; after a node returned, /readyz 200 after "
        "%d/%d/%d ms, the first write answered 200 after %ld ms\n",
        failed, slowest_failure, unready_ms[0], unready_ms[1], unready_ms[2], ready_again[0],
        ready_again[1], ready_again[2], first_ok_after_return);
    EXPECT_GT(ok_before_loss, 0);
    EXPECT_GT(failed, 0);
    // The statement timeout bounds the wait for the database; the rest of
    // a request (a registration's password hash, say) takes well under 1 s.
    EXPECT_LT(slowest_failure, kStatementTimeoutMs + 1000);
    EXPECT_GE(first_ok_after_return, 0);
  }

  // All three nodes together again hold the same rows, and every write
  // answered 200 in the whole test exactly once.
  ASSERT_TRUE(WaitSettled({port[1], port[2], port[3]}, password, seconds(90), 3));
  auto outcomes = load.Outcomes();
  sums = Checksums(port[1], password);
  EXPECT_EQ(Checksums(port[2], password), sums);
  EXPECT_EQ(Checksums(port[3], password), sums);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(NotExactlyOnce(port[i], password, outcomes, *owner_id, chat), 0) << "node " << i;
  }

  // Every live client receives every stored message once, in order.
  std::set<std::string> stored;
  for (const auto& row :
       OnNode(port[1], password,
              "SELECT content FROM messages WHERE chat_table_id = " + SqlQuote(chat))) {
    stored.insert(row[0]);
  }
  for (auto deadline = Clock::now() + seconds(30); Clock::now() < deadline; Pause(100)) {
    bool caught_up = true;
    for (const auto& l : listeners) caught_up = caught_up && l->Received().size() >= stored.size();
    if (caught_up) break;
  }
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE("live client " + std::to_string(i));
    auto received = listeners[i]->Received();
    int missed = 0, twice = 0;
    for (const auto& text : stored) {
      auto it = received.find(text);
      if (it == received.end()) {
        ++missed;
      } else if (it->second > 1) {
        ++twice;
      }
    }
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(received.size(), stored.size());
    EXPECT_EQ(listeners[i]->OutOfOrder(), 0);
    EXPECT_EQ(listeners[i]->Resyncs(), 0);
    EXPECT_GE(listeners[i]->Reconnects(), 1);
  }
  listeners.clear();

  // SIGTERM stops every node, the processes and both HAProxies.
  read_db_lines(0);
  EXPECT_EQ(cluster->Stop(), 143);
  for (const auto& [node, node_pid] : pid) {
    EXPECT_FALSE(Running(node_pid)) << "node " << node << " still runs";
  }
  cluster.reset();
  std::printf("galera: %zu writes in %ld ms\n", outcomes.size(), Ms(Clock::now() - test_start));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace e2e
