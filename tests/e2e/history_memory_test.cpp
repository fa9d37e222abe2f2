// A very long history is served whole in bounded memory, and its pages join
// up to exactly the same messages in the same order; many clients that ask
// for a large history and do not read it hold little memory, and give it
// back when they go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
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

// Stores a user, a chat of theirs and the messages `content_sql` makes for
// seq_1_to_<count>; returns the user's token.
std::string SeedHistory(TestDatabase& db, const std::string& chat, int count,
                        const std::string& content_sql) {
  auth::IdGenerator ids;
  const std::string user = auth::IdText(ids.Next());
  for (const std::string& sql : std::vector<std::string>{
           "INSERT INTO user_tables (id, username, first_name, last_name, password, gender, email, "
           "date_of_birth, created_time) VALUES ('" +
               user + "','talker" + user.substr(0, 8) +
               "','Ada','Lovelace','x',1,'ada@example.com','1990-05-17',"
               "'2024-01-02 03:04:05.678')",
           "INSERT INTO chat_tables (id, name, created_time, type) VALUES ('" + chat +
               "','long','2024-01-02 03:04:05.678',1)",
           "INSERT INTO chat_members (user_table_id, chat_table_id, joined_time) VALUES ('" + user +
               "','" + chat + "','2024-01-02 03:04:05.678')",
           "INSERT INTO messages (user_table_id, chat_table_id, content) SELECT '" + user + "','" +
               chat + "', " + content_sql + " FROM seq_1_to_" + std::to_string(count),
       }) {
    EXPECT_EQ(db.Exec(sql), "") << sql.substr(0, 200);
  }
  return *auth::CreateJWTToken(user, auth::TokenKey(kTestTokenKey));
}

// A sanitizer build keeps freed memory in quarantine for a while, and caches
// freed blocks per thread; a small quarantine and no spare workers for
// password hashing (each a thread with a cache of its own) keep that from
// being counted as the answers' memory.
const std::map<std::string, std::string> kLeanMemory = {
    {"ASAN_OPTIONS", "quarantine_size_mb=8:detect_leaks=0:allocator_release_to_os_interval_ms=50"},
    {"PASSWORD_HASH_QUEUE", "0"}};

TEST(HistoryMemory, LongHistoryIsStreamedInBoundedMemoryAndPagesJoinUp) {
  TestDatabase db;
  ServerProcess server(db, kLeanMemory);
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  ASSERT_TRUE(server.WaitForOut("Migration done ..\n")) << server.Err();
  const std::string chat = std::string(40, 'a');
  const std::string token = SeedHistory(db, chat, kMessages, "CONCAT('message <', seq, '>')");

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

TEST(HistoryMemory, ClientsThatDoNotReadHoldLittleAndGiveItBack) {
  TestDatabase db;
  ServerProcess server(db, kLeanMemory);
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  ASSERT_TRUE(server.WaitForOut("Migration done ..\n")) << server.Err();
  // 13 MB of history in 260 messages of 50 kB.
  const std::string chat = std::string(40, 'b');
  const std::string token = SeedHistory(db, chat, 260, "REPEAT('w', 50000)");
  const std::string request = Serialize(MakeRequest("GET", "/chat/" + chat, "", token));
  ASSERT_EQ(
      Send(server.Port(), MakeRequest("GET", "/chat/" + chat + "?limit=10", "", token)).status,
      200);
  const long start = ResidentKb(server.Pid());
  ASSERT_GT(start, 0);

  // Thirty clients ask for it and never read.
  std::vector<std::unique_ptr<Connection>> deaf;
  for (int i = 0; i < 30; ++i) {
    deaf.push_back(std::make_unique<Connection>(server.Port()));
    deaf.back()->SendRaw(request);
  }
  long peak = start;
  for (int i = 0; i < 150; ++i) {  // 3 s
    peak = std::max(peak, ResidentKb(server.Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(peak, 200 * 1024) << "resident kB at the start: " << start;
  deaf.clear();

  // Once they are gone, so is their memory (give the allocator a moment).
  long after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentKb(server.Pid());
    if (after < start + 50 * 1024) break;
  }
  EXPECT_LT(after, start + 50 * 1024) << "kB at the start: " << start << ", at the peak: " << peak;
  // And the history is still served whole.
  Response whole = Send(server.Port(), MakeRequest("GET", "/chat/" + chat, "", token));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_GT(whole.body.size(), std::size_t{13000000});
  std::fprintf(stderr, "resident kB: start %ld, peak %ld, after %ld\n", start, peak, after);
}

}  // namespace
}  // namespace e2e
