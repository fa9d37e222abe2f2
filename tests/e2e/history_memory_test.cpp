// A very long history is served whole in bounded memory, and its pages join
// up to exactly the same messages in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/identifier.hpp"
#include "auth/token.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {
namespace {

constexpr int kMessages = 200000;
constexpr long kMaxGrowthKb = 64 * 1024;

// The message identifiers of a history body, in order.
std::vector<std::string> MessageIds(const std::string& body) {
  std::vector<std::string> ids;
  const std::string key = "{\"ID\":";
  for (std::size_t at = 0; (at = body.find(key, at)) != std::string::npos;) {
    at += key.size();
    std::size_t end = body.find(',', at);
    ids.push_back(body.substr(at, end - at));
    // Skip the sender's and the chat's own "ID" members.
    at = body.find("\"Content\":", end);
    if (at == std::string::npos) break;
  }
  return ids;
}

TEST(HistoryMemory, LongHistoryIsStreamedInBoundedMemoryAndPagesJoinUp) {
  TestDatabase db;
  // A sanitizer build keeps freed memory in quarantine for a while, and
  // caches freed blocks per thread; a small quarantine and no spare workers
  // for password hashing (each a thread with a cache of its own) keep that
  // from being counted as the answer's memory.
  ServerProcess server(
      db, {{"ASAN_OPTIONS",
            "quarantine_size_mb=8:detect_leaks=0:allocator_release_to_os_interval_ms=50"},
           {"PASSWORD_HASH_QUEUE", "0"}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  ASSERT_TRUE(server.WaitForOut("Migration done ..\n")) << server.Err();

  auth::IdGenerator ids;
  const std::string user = auth::IdText(ids.Next());
  const std::string chat = std::string(40, 'a');
  for (const std::string& sql : std::vector<std::string>{
           "INSERT INTO user_tables (id, username, first_name, last_name, password, gender, email, "
           "date_of_birth, created_time) VALUES ('" +
               user +
               "','longtalker','Ada','Lovelace','x',1,'ada@example.com','1990-05-17',"
               "'2024-01-02 03:04:05.678')",
           "INSERT INTO chat_tables (id, name, created_time, type) VALUES ('" + chat +
               "','long','2024-01-02 03:04:05.678',1)",
           "INSERT INTO chat_members (user_table_id, chat_table_id, joined_time) VALUES ('" + user +
               "','" + chat + "','2024-01-02 03:04:05.678')",
           "INSERT INTO messages (user_table_id, chat_table_id, content) SELECT '" + user + "','" +
               chat + "', CONCAT('message <', seq, '>') FROM seq_1_to_" + std::to_string(kMessages),
       }) {
    ASSERT_EQ(db.Exec(sql), "") << sql.substr(0, 200);
  }
  const std::string token = *auth::CreateJWTToken(user, auth::TokenKey(kTestTokenKey));

  // Settle the server's own allocations with a small answer first.
  ASSERT_EQ(
      Send(server.Port(), MakeRequest("GET", "/chat/" + chat + "?limit=10", "", token)).status,
      200);
  const long before = ResidentKb(server.Pid());
  ASSERT_GT(before, 0);
  std::atomic<bool> reading{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (reading) {
      long now = ResidentKb(server.Pid());
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Response whole = Send(server.Port(), MakeRequest("GET", "/chat/" + chat, "", token));
  reading = false;
  sampler.join();

  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.chunked);
  EXPECT_TRUE(whole.complete);
  EXPECT_GT(whole.chunks, 2);
  EXPECT_LT(peak - before, kMaxGrowthKb) << "grew from " << before << " kB to " << peak << " kB";
  std::vector<std::string> streamed = MessageIds(whole.body);
  ASSERT_EQ(streamed.size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(std::is_sorted(
      streamed.begin(), streamed.end(),
      [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); }));
  EXPECT_NE(whole.body.find("\"Content\":\"message \\u003c1\\u003e\""), std::string::npos);

  // Newest page first, then each older page before it: joined oldest first,
  // they are the streamed history.
  std::vector<std::vector<std::string>> pages;
  std::string before_id;
  for (;;) {
    std::string target = "/chat/" + chat + "?limit=1000";
    if (!before_id.empty()) target += "&before=" + before_id;
    Response page = Send(server.Port(), MakeRequest("GET", target, "", token));
    ASSERT_EQ(page.status, 200) << target;
    std::vector<std::string> page_ids = MessageIds(page.body);
    if (page_ids.empty()) break;
    ASSERT_LE(page_ids.size(), 1000u);
    before_id = page_ids.front();
    pages.push_back(std::move(page_ids));
  }
  std::vector<std::string> joined;
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    joined.insert(joined.end(), it->begin(), it->end());
  }
  EXPECT_EQ(joined, streamed);
  // Forward with `after`, the same again.
  std::vector<std::string> forward;
  std::string after_id = "0";
  for (;;) {
    Response page =
        Send(server.Port(),
             MakeRequest("GET", "/chat/" + chat + "?after=" + after_id + "&limit=1000", "", token));
    ASSERT_EQ(page.status, 200);
    std::vector<std::string> page_ids = MessageIds(page.body);
    if (page_ids.empty()) break;
    after_id = page_ids.back();
    forward.insert(forward.end(), page_ids.begin(), page_ids.end());
  }
  EXPECT_EQ(forward, streamed);
}

}  // namespace
}  // namespace e2e
