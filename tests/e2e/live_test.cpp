// Live delivery over WebSocket with two server processes on one database:
// events caused through either process reach the clients of both, once and
// in order; resume (long backlogs included), resync, refusals, expired
// tokens and deleted accounts, the slow reader, rolled-back changes, the
// stop and the keep-alive pings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "auth/token.hpp"
#include "support/fixture.hpp"
#include "support/ws_client.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

class LiveTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    // A short auth time-out and a small send queue keep the refusal tests
    // quick; the live path is the same as with the defaults.
    std::map<std::string, std::string> env{{"WS_AUTH_TIMEOUT_MS", "1000"},
                                           {"WS_SEND_QUEUE_BYTES", "65536"}};
    one_ = std::make_unique<ServerProcess>(Db(), env);
    two_ = std::make_unique<ServerProcess>(Db(), env);
    ASSERT_TRUE(one_->WaitReady()) << one_->Err();
    ASSERT_TRUE(two_->WaitReady()) << two_->Err();
  }
  static void TearDownTestSuite() {
    one_.reset();
    two_.reset();
    ServerTest::TearDownTestSuite();
  }

  static int One() { return one_->Port(); }
  static int Two() { return two_->Port(); }

  static Response On(int port, const std::string& method, const std::string& target,
                     const std::string& body, const Account& who) {
    return e2e::Send(port, MakeRequest(method, target, body, who.token));
  }
  static std::string Direct(int port, const Account& a, const Account& b) {
    Response r = On(port, "POST", "/chat/direct", R"({"username":")" + b.username + "\"}", a);
    EXPECT_EQ(r.status, 200) << r.body;
    return Unquote(r.body);
  }
  static Response Post(int port, const Account& from, const std::string& chat,
                       const std::string& content) {
    return On(port, "POST", "/send/message",
              R"({"chatID":")" + chat + R"(","content":")" + content + "\"}", from);
  }
  // A client of `who` on `port`, authenticated by header, past "ready".
  static std::unique_ptr<WsClient> Connect(int port, const Account& who,
                                           const std::string& target = "/ws") {
    auto c = std::make_unique<WsClient>(port, target, "Bearer " + who.token);
    EXPECT_TRUE(c->Ok());
    auto ready = c->Next();
    EXPECT_TRUE(ready.has_value());
    if (ready) {
      EXPECT_EQ(bj::parse(*ready).at("type"), "ready") << *ready;
    }
    return c;
  }
  // The next frame as JSON; null when none came.
  static bj::value NextJson(WsClient& c, int ms = 5000) {
    auto text = c.Next(ms);
    if (!text) return nullptr;
    return bj::parse(*text);
  }

  static std::unique_ptr<ServerProcess> one_, two_;
};

std::unique_ptr<ServerProcess> LiveTest::one_;
std::unique_ptr<ServerProcess> LiveTest::two_;

TEST_F(LiveTest, MessagesArriveOnBothProcessesOnceInOrderAsTheHistoryShowsThem) {
  Account a = SeedAccount("la"), b = SeedAccount("lb");
  auto on_one = Connect(One(), a);
  // The other client authenticates by its first frame instead.
  WsClient on_two(Two());
  ASSERT_TRUE(on_two.Ok());
  on_two.Send(R"({"type":"auth","token":")" + b.token + "\"}");
  ASSERT_EQ(NextJson(on_two).at("type"), "ready");

  std::string chat = Direct(One(), a, b);
  for (auto* c : {on_one.get(), &on_two}) {
    bj::value created = NextJson(*c);
    EXPECT_EQ(created.at("type"), "chat.created") << created;
    EXPECT_EQ(created.at("chat"), bj::parse(R"({"ChatID":")" + chat + R"(","ChatName":")" +
                                            a.username + b.username + "\"}"));
  }
  ASSERT_EQ(Post(Two(), a, chat, "one").status, 200);
  ASSERT_EQ(Post(One(), b, chat, "two <&> \\u00e9").status, 200);
  ASSERT_EQ(Post(Two(), a, chat, "three").status, 200);

  Response history = On(One(), "GET", "/chat/" + chat, "", a);
  ASSERT_EQ(history.status, 200);
  bj::array messages = bj::parse(history.body).as_array();
  ASSERT_EQ(messages.size(), 3u);
  for (auto* c : {on_one.get(), &on_two}) {
    std::int64_t last_seq = 0;
    for (const auto& expected : messages) {
      bj::value frame = NextJson(*c);
      ASSERT_EQ(frame.at("type"), "message.created") << frame;
      EXPECT_GT(frame.at("seq").as_int64(), last_seq);
      last_seq = frame.at("seq").as_int64();
      EXPECT_EQ(frame.at("message"), expected);
    }
    EXPECT_FALSE(c->Next(300).has_value());  // nothing twice
  }
}

TEST_F(LiveTest, DeletedMessagesAndNewGroupsReachTheMembers) {
  Account a = SeedAccount("ga"), b = SeedAccount("gb"), c = SeedAccount("gc");
  auto client_b = Connect(Two(), b);
  auto client_c = Connect(One(), c);
  std::string body = R"({"chatName":"team","users":[{"Username":")" + a.username +
                     R"("},{"Username":")" + b.username + R"("},{"Username":")" + c.username +
                     "\"}]}";
  Response made = On(One(), "POST", "/chat/group", body, a);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string group = Unquote(made.body);
  for (auto* client : {client_b.get(), client_c.get()}) {
    bj::value frame = NextJson(*client);
    EXPECT_EQ(frame.at("type"), "chat.created");
    EXPECT_EQ(frame.at("chat"), bj::parse(R"({"ChatID":")" + group + R"(","ChatName":"team"})"));
  }
  std::int64_t since = std::stoll(Db().Scalar("SELECT last FROM event_sequence"));
  ASSERT_EQ(Post(One(), a, group, "soon gone").status, 200);
  for (auto* client : {client_b.get(), client_c.get()}) {
    EXPECT_EQ(NextJson(*client).at("type"), "message.created");
  }
  std::string id =
      Db().Scalar("SELECT MAX(id) FROM messages WHERE chat_table_id = " + SqlQuote(group));
  Response deleted = On(Two(), "DELETE", "/delete/message", R"({"id":")" + id + "\"}", a);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  for (auto* client : {client_b.get(), client_c.get()}) {
    bj::value gone = NextJson(*client);
    EXPECT_EQ(gone.at("type"), "message.deleted") << gone;
    EXPECT_EQ(gone.at("chat_id"), bj::value(group));
    EXPECT_EQ(gone.at("id").as_int64(), std::stoll(id));
    EXPECT_FALSE(client->Next(300).has_value());
  }
  // A client that comes back after the message was deleted is told of the
  // deletion only: a message that is gone is never shown.
  WsClient back(One(), "/ws?since=" + std::to_string(since), "Bearer " + b.token);
  ASSERT_EQ(NextJson(back).at("type"), "ready");
  EXPECT_EQ(NextJson(back).at("type"), "message.deleted");
  EXPECT_FALSE(back.Next(300).has_value());
}

TEST_F(LiveTest, NonMembersNeverSeeAChatsEvents) {
  Account a = SeedAccount("na"), b = SeedAccount("nb"), outsider = SeedAccount("no");
  auto watcher = Connect(Two(), outsider);
  std::string chat = Direct(One(), a, b);
  ASSERT_EQ(Post(One(), a, chat, "private").status, 200);
  ASSERT_EQ(On(One(), "DELETE", "/delete/message",
               R"({"id":")" + Db().Scalar("SELECT MAX(id) FROM messages") + "\"}", a)
                .status,
            200);
  // Frames come in sequence order, so the outsider's own chat, made last,
  // must be the first thing it sees.
  std::string own = Direct(Two(), outsider, a);
  bj::value first = NextJson(*watcher);
  EXPECT_EQ(first.at("type"), "chat.created") << first;
  EXPECT_EQ(first.at("chat").at("ChatID"), bj::value(own));
  // A resume from the very start replays its own chat only.
  auto replay = std::make_unique<WsClient>(One(), "/ws?since=0", "Bearer " + outsider.token);
  EXPECT_EQ(NextJson(*replay).at("type"), "ready");
  bj::value replayed = NextJson(*replay);
  EXPECT_EQ(replayed.at("chat").at("ChatID"), bj::value(own)) << replayed;
  EXPECT_FALSE(replay->Next(300).has_value());
}

TEST_F(LiveTest, ResumingWithSinceLosesNothingAndRepeatsNothingWhileMessagesFlow) {
  Account a = SeedAccount("ra"), b = SeedAccount("rb");
  std::string chat = Direct(One(), a, b);
  constexpr int kMessages = 60;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_EQ(Post(i % 2 == 0 ? One() : Two(), a, chat, "m" + std::to_string(i)).status, 200);
    }
    posted = true;
  });
  // Each round reads a few frames, then reconnects to the other process
  // with the last seq seen, alternating the URL and the auth frame.
  std::vector<std::string> contents;
  std::int64_t last_seq = -1;
  int quiet_rounds = 0;
  for (int round = 0; contents.size() < kMessages && quiet_rounds < 3; ++round) {
    int port = round % 2 == 0 ? One() : Two();
    std::unique_ptr<WsClient> client;
    if (last_seq < 0) {
      client = std::make_unique<WsClient>(port, "/ws?since=0", "Bearer " + b.token);
    } else if (round % 2 == 0) {
      client = std::make_unique<WsClient>(port, "/ws?since=" + std::to_string(last_seq),
                                          "Bearer " + b.token);
    } else {
      client = std::make_unique<WsClient>(port);
      client->Send(R"({"type":"auth","token":")" + b.token + R"(","since":)" +
                   std::to_string(last_seq) + "}");
    }
    ASSERT_EQ(NextJson(*client).at("type"), "ready");
    for (int i = 0; i < 7; ++i) {
      bj::value frame = NextJson(*client, posted ? 1000 : 5000);
      if (frame.is_null()) {
        if (posted) ++quiet_rounds;
        break;
      }
      std::int64_t seq = frame.at("seq").as_int64();
      EXPECT_GT(seq, last_seq) << frame;
      last_seq = seq;
      if (frame.at("type") == "message.created") {
        contents.emplace_back(frame.at("message").at("Content").as_string());
      }
    }
  }
  poster.join();
  ASSERT_EQ(contents.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(contents[i], "m" + std::to_string(i));
}

TEST_F(LiveTest, AResumePointOlderThanTheKeptEventsAsksForAResync) {
  Account a = SeedAccount("sa"), b = SeedAccount("sb");
  std::string chat = Direct(One(), a, b);
  ASSERT_EQ(Post(One(), a, chat, "x").status, 200);
  ASSERT_EQ(Post(One(), a, chat, "y").status, 200);
  // As the cleanup does it: the oldest events go.
  ASSERT_EQ(Db().Exec("DELETE FROM events ORDER BY seq LIMIT 2"), "");
  WsClient stale(Two(), "/ws?since=0", "Bearer " + b.token);
  bj::value ready = NextJson(stale);
  EXPECT_EQ(ready, bj::parse(R"({"type":"ready","seq":3})"));
  EXPECT_EQ(NextJson(stale), bj::parse(R"({"type":"resync"})"));
  // A resume point still covered replays what is kept.
  WsClient fresh(One(), "/ws?since=2", "Bearer " + b.token);
  EXPECT_EQ(NextJson(fresh).at("type"), "ready");
  bj::value kept = NextJson(fresh);
  EXPECT_EQ(kept.at("seq"), 3);
  EXPECT_EQ(kept.at("message").at("Content"), "y");
}

TEST_F(LiveTest, BadTokensAndLateOrWrongAuthFramesAreClosedWith1008) {
  Account a = SeedAccount("ba");
  std::string reason;
  WsClient bad_header(One(), "/ws", "Bearer not-a-token");
  ASSERT_TRUE(bad_header.Ok());
  EXPECT_EQ(bad_header.WaitClose(5000, &reason), 1008);
  EXPECT_EQ(reason, "invalid token");

  WsClient bad_frame(Two());
  bad_frame.Send(R"({"type":"auth","token":"x.y.z"})");
  EXPECT_FALSE(bad_frame.Next().has_value());  // no frame before the close
  EXPECT_EQ(bad_frame.CloseCode(), 1008);

  WsClient not_auth(One());
  not_auth.Send(R"({"type":"hello"})");
  EXPECT_EQ(not_auth.WaitClose(5000, &reason), 1008);
  EXPECT_EQ(reason, "expected an auth frame");

  // Nothing within the (shortened) auth time-out.
  WsClient late(Two());
  EXPECT_EQ(late.WaitClose(5000, &reason), 1008);
  EXPECT_EQ(reason, "authentication timed out");

  // A token in the URL is not a way in.
  WsClient in_url(One(), "/ws?token=" + a.token);
  EXPECT_EQ(in_url.WaitClose(5000), 1008);

  // A token whose user no longer exists.
  Account gone = SeedAccount("bg");
  ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(gone.id)), "");
  WsClient orphan(One(), "/ws", "Bearer " + gone.token);
  EXPECT_EQ(orphan.WaitClose(5000, &reason), 1008);
}

TEST_F(LiveTest, AClientThatDoesNotReadIsClosedWith1013) {
  Account a = SeedAccount("wa"), b = SeedAccount("wb");
  std::string chat = Direct(One(), a, b);
  WsClient slow(One(), "/ws", "Bearer " + b.token, 4096);
  ASSERT_TRUE(slow.Ok());
  // The longest message content there may be (16,383 characters).
  std::string big(16000, 'z');
  // Far more than the socket buffers and the 64 KiB queue together hold.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Post(Two(), a, chat, big).status, 200);
  std::string reason;
  EXPECT_EQ(slow.WaitClose(20000, &reason), 1013);
  EXPECT_EQ(reason, "send queue full");
  // Others are not held up by it.
  auto quick = Connect(Two(), a);
  ASSERT_EQ(Post(One(), b, chat, "after").status, 200);
  EXPECT_EQ(NextJson(*quick).at("message").at("Content"), "after");
}

TEST_F(LiveTest, AChangeThatIsRolledBackSendsNoEvent) {
  Account a = SeedAccount("xa"), b = SeedAccount("xb");
  std::string chat = Direct(One(), a, b);
  auto client = Connect(Two(), b);
  // Makes the event write, and so the whole send, fail for one text.
  ASSERT_EQ(Db().Exec("CREATE TRIGGER refuse_event BEFORE INSERT ON events FOR EACH ROW "
                      "IF (SELECT MAX(content) FROM messages WHERE chat_table_id = NEW.chat_id) "
                      "= 'refused' THEN "
                      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF"),
            "");
  std::string before = Db().Scalar("SELECT last FROM event_sequence");
  EXPECT_EQ(Post(One(), a, chat, "refused").status, 400);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM messages WHERE content = 'refused'"), "0");
  ASSERT_EQ(Post(One(), a, chat, "kept").status, 200);
  bj::value frame = NextJson(*client);
  EXPECT_EQ(frame.at("message").at("Content"), "kept") << frame;
  // The refused change took no sequence number either.
  EXPECT_EQ(frame.at("seq").as_int64(), std::stoll(before) + 1);
  EXPECT_FALSE(client->Next(300).has_value());
}

// What a resuming client reads after "ready": the message contents in
// order, every seq checked to rise; stops after `want` messages or when
// nothing comes for `quiet_ms`. `read`, when given, follows the count.
std::vector<std::string> ReadMessages(WsClient& c, std::size_t want, std::int64_t& last_seq,
                                      int quiet_ms = 10000,
                                      std::atomic<std::size_t>* read = nullptr) {
  std::vector<std::string> contents;
  while (contents.size() < want) {
    auto text = c.Next(quiet_ms);
    if (!text) break;
    bj::value frame = bj::parse(*text);
    std::int64_t seq = frame.at("seq").as_int64();
    EXPECT_GT(seq, last_seq) << *text;
    last_seq = seq;
    if (frame.at("type") == "message.created") {
      contents.emplace_back(frame.at("message").at("Content").as_string());
      if (read != nullptr) read->store(contents.size());
    }
  }
  return contents;
}

TEST_F(LiveTest, ABacklogFarOverTheSendQueueArrivesInFullWhileNewMessagesFlow) {
  Account a = SeedAccount("ka"), b = SeedAccount("kb");
  std::string chat = Direct(One(), a, b);
  std::int64_t since = std::stoll(Db().Scalar("SELECT last FROM event_sequence"));
  // About 1.3 MB while the client was away, twenty times the 64 KiB queue.
  const std::string big(16000, 'q');
  constexpr int kAway = 80, kDuring = 10;
  for (int i = 0; i < kAway; ++i) {
    ASSERT_EQ(Post(i % 2 == 0 ? One() : Two(), a, chat, big + std::to_string(i)).status, 200);
  }
  // A small receive buffer keeps the backlog from piling up in the kernel
  // ahead of the reader: the server's catch-up is then paced by the
  // reader, as for a client on a real network, and is still running when
  // the posts below arrive.
  WsClient back(Two(), "/ws?since=" + std::to_string(since), "Bearer " + b.token, 32 * 1024);
  ASSERT_EQ(NextJson(back).at("type"), "ready");
  // More come while the backlog is being sent: they must come after it,
  // once. Each waits until the reader has taken one more of the backlog, so
  // that they land while it is still flowing. They are short, so that
  // however much of the backlog the kernel's buffers hold ahead of the
  // reader, the send queue never passes its bound on their account.
  std::atomic<std::size_t> read{0};
  std::thread poster([&] {
    for (int i = kAway; i < kAway + kDuring; ++i) {
      auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (read.load() < static_cast<std::size_t>(i - kAway + 10) &&
             std::chrono::steady_clock::now() < wait_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(Post(i % 2 == 0 ? One() : Two(), a, chat, "during" + std::to_string(i)).status,
                200);
    }
  });
  std::int64_t last_seq = since;
  auto contents = ReadMessages(back, kAway + kDuring, last_seq, 10000, &read);
  poster.join();
  ASSERT_EQ(contents.size(), static_cast<std::size_t>(kAway + kDuring)) << back.CloseCode();
  for (int i = 0; i < kAway + kDuring; ++i) {
    EXPECT_EQ(contents[i], (i < kAway ? big : std::string("during")) + std::to_string(i));
  }
  EXPECT_FALSE(back.Next(300).has_value());  // nothing twice
  ASSERT_EQ(Post(One(), a, chat, "live again").status, 200);
  EXPECT_EQ(NextJson(back).at("message").at("Content"), "live again");
}

TEST_F(LiveTest, AResumePointPastTheNewestEventAsksForAResyncThenEventsFlow) {
  Account a = SeedAccount("fa"), b = SeedAccount("fb");
  std::string chat = Direct(One(), a, b);
  struct Case {
    std::int64_t ahead;  // of the newest event
    bool resync;
  };
  const Case cases[] = {{0, false}, {3, true}, {INT64_MAX, true}};
  for (const auto& c : cases) {
    for (int port : {One(), Two()}) {
      std::int64_t newest = std::stoll(Db().Scalar("SELECT last FROM event_sequence"));
      std::string since = std::to_string(c.ahead == INT64_MAX ? INT64_MAX : newest + c.ahead);
      SCOPED_TRACE(since);
      WsClient client(port, "/ws?since=" + since, "Bearer " + b.token);
      bj::value ready = NextJson(client);
      ASSERT_EQ(ready.at("type"), "ready");
      if (c.resync) {
        EXPECT_EQ(NextJson(client), bj::parse(R"({"type":"resync"})"));
      }
      // After the ready seq, live events come as usual.
      ASSERT_EQ(Post(One(), a, chat, "next " + since).status, 200);
      bj::value next = NextJson(client);
      EXPECT_EQ(next.at("message").at("Content"), bj::value(bj::string("next " + since))) << next;
      EXPECT_GT(next.at("seq").as_int64(), ready.at("seq").as_int64());
    }
  }
}

TEST_F(LiveTest, APercentEncodedSinceCountsAsItsValue) {
  Account a = SeedAccount("pa"), b = SeedAccount("pb");
  std::string chat = Direct(One(), a, b);
  ASSERT_EQ(Post(One(), a, chat, "before").status, 200);
  std::int64_t newest = std::stoll(Db().Scalar("SELECT last FROM event_sequence"));
  // since=newest-1 spelled with every digit escaped: the last message comes.
  std::string escaped;
  for (char d : std::to_string(newest - 1)) escaped += "%3" + std::string(1, d);
  WsClient client(One(), "/ws?since=" + escaped, "Bearer " + b.token);
  ASSERT_EQ(NextJson(client).at("type"), "ready");
  EXPECT_EQ(NextJson(client).at("message").at("Content"), "before");
}

TEST_F(LiveTest, AnUpgradeWithAKeyThatIsNot16BytesInBase64IsRefused) {
  Account a = SeedAccount("ua");
  const std::pair<std::string, int> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", 101},  // 16 bytes
      {"dGhlIHNhbXBsZSBub25jZQ", 400},    // no padding
      {"dGhlIHNhbXBsZSBub25jZSE=", 400},  // 17 bytes
      {"aGVsbG8=", 400},                  // 5 bytes
      {"dGhlIHNhbXBsZSBub25j*Q==", 400},  // not base64
      {"", 400},
  };
  for (const auto& [key, status] : cases) {
    Request q = MakeRequest("GET", "/ws", "", "Bearer " + a.token);
    q.headers = {{"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", key}};
    EXPECT_EQ(e2e::Send(One(), q).status, status) << key;
  }
}

TEST_F(LiveTest, ConnectionsEndWith1008WhenTheTokenExpiresOrTheAccountIsDeleted) {
  Account a = SeedAccount("ea"), gone = SeedAccount("eg");
  // A token made a day less two seconds ago has two seconds left.
  auto made = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
              auth::kTokenLifetime + std::chrono::seconds(2);
  auto short_lived = auth::CreateJWTToken(a.id, auth::TokenKey(kTestTokenKey), made);
  ASSERT_TRUE(short_lived.has_value());
  WsClient expiring(One(), "/ws", "Bearer " + *short_lived);
  ASSERT_EQ(NextJson(expiring).at("type"), "ready");
  WsClient deleted(Two(), "/ws", "Bearer " + gone.token);
  ASSERT_EQ(NextJson(deleted).at("type"), "ready");
  ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(gone.id)), "");
  std::string reason;
  EXPECT_EQ(deleted.WaitClose(8000, &reason), 1008);
  EXPECT_EQ(reason, "account deleted");
  EXPECT_EQ(expiring.WaitClose(8000, &reason), 1008);
  EXPECT_EQ(reason, "token expired");
  // A token with time left stays open past that.
  auto stays = Connect(One(), a);
  EXPECT_EQ(stays->WaitClose(1000), 0);
}

// One process with a replay bound of 5 events and one replay per user at once.
class ReplayLimitsTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    limited_ = std::make_unique<ServerProcess>(
        Db(), std::map<std::string, std::string>{{"WS_REPLAY_MAX_EVENTS", "5"},
                                                 {"WS_REPLAYS_PER_USER", "1"}});
    EXPECT_TRUE(limited_->WaitReady()) << limited_->Err();  // not ASSERT: see fixture.cpp
  }
  static void TearDownTestSuite() {
    limited_.reset();
    ServerTest::TearDownTestSuite();
  }
  static std::unique_ptr<ServerProcess> limited_;
};

std::unique_ptr<ServerProcess> ReplayLimitsTest::limited_;

TEST_F(ReplayLimitsTest, ResumesWithinTheBoundReplayAndThoseBeyondItAskForAResync) {
  Account a = SeedAccount("ma"), b = SeedAccount("mb");
  const int port = limited_->Port();
  Response made = e2e::Send(
      port, MakeRequest("POST", "/chat/direct", R"({"username":")" + b.username + "\"}", a.token));
  ASSERT_EQ(made.status, 200) << made.body;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(e2e::Send(port, MakeRequest("POST", "/send/message",
                                          R"({"chatID":")" + Unquote(made.body) +
                                              R"(","content":"m)" + std::to_string(i) + "\"}",
                                          a.token))
                  .status,
              200);
  }
  std::int64_t newest = std::stoll(Db().Scalar("SELECT last FROM event_sequence"));
  WsClient far(port, "/ws?since=" + std::to_string(newest - 6), "Bearer " + b.token);
  EXPECT_EQ(bj::parse(far.Next().value_or("null")).at("type"), "ready");
  EXPECT_EQ(bj::parse(far.Next().value_or("null")), bj::parse(R"({"type":"resync"})"));
  // Three resumes of one user at once: each waits its turn, all get the
  // last five.
  std::vector<std::unique_ptr<WsClient>> near;
  for (int i = 0; i < 3; ++i) {
    near.push_back(std::make_unique<WsClient>(port, "/ws?since=" + std::to_string(newest - 5),
                                              "Bearer " + b.token));
  }
  for (auto& c : near) {
    EXPECT_EQ(bj::parse(c->Next().value_or("null")).at("type"), "ready");
    std::int64_t last_seq = newest - 5;
    auto contents = ReadMessages(*c, 5, last_seq, 5000);
    EXPECT_EQ(contents, (std::vector<std::string>{"m3", "m4", "m5", "m6", "m7"}));
  }
}

TEST_F(ReplayLimitsTest, TheStopClosesLiveConnectionsWith1001) {
  Account a = SeedAccount("sa");
  ServerProcess stopping(Db(), {{"DRAIN_DELAY_MS", "0"}});
  ASSERT_TRUE(stopping.WaitReady()) << stopping.Err();
  WsClient client(stopping.Port(), "/ws", "Bearer " + a.token);
  ASSERT_EQ(bj::parse(client.Next().value_or("null")).at("type"), "ready");
  stopping.Signal(15);
  std::string reason;
  EXPECT_EQ(client.WaitClose(5000, &reason), 1001);
  EXPECT_EQ(reason, "server stopping");
  EXPECT_EQ(stopping.Stop(), 0);
}

// A WebSocket client on a bare socket that does the upgrade by hand, so that
// it answers pings only when told to (a library client answers them on its
// own whenever it reads).
class BareWsClient {
 public:
  using Clock = std::chrono::steady_clock;

  BareWsClient(int port, const std::string& token, bool answer_pings)
      : answer_pings_(answer_pings) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n";
    SendAll(upgrade);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos && !closed_) Fill(deadline);
    if (end == std::string::npos) return;
    upgraded_ = in_.rfind("HTTP/1.1 101", 0) == 0;
    in_.erase(0, end + 4);
  }
  ~BareWsClient() {
    if (fd_ >= 0) close(fd_);
  }
  BareWsClient(const BareWsClient&) = delete;
  BareWsClient& operator=(const BareWsClient&) = delete;

  bool Upgraded() const { return upgraded_; }
  bool Closed() const { return closed_; }
  Clock::time_point ClosedAt() const { return closed_at_; }
  int Pings() const { return pings_; }
  const std::vector<std::string>& Texts() const { return texts_; }

  // Reads what arrives until `deadline` or the end of the connection,
  // answering pings if this client does.
  void Pump(Clock::time_point deadline) {
    do {
      while (TakeFrame()) {
      }
    } while (!closed_ && Fill(deadline));
  }

 private:
  void SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits for bytes until `deadline`; false when none came or it closed.
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      closed_at_ = Clock::now();
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Takes one whole (unmasked, server-sent) frame off the input.
  bool TakeFrame() {
    if (in_.size() < 2) return false;
    auto byte = [this](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    int opcode = byte(0) & 0x0f;
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      std::size_t extra = length == 126 ? 2 : 8;
      if (in_.size() < 2 + extra) return false;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
      header += extra;
    }
    if (in_.size() < header + length) return false;
    std::string payload = in_.substr(header, length);
    in_.erase(0, header + length);
    if (opcode == 0x1) texts_.push_back(payload);
    if (opcode == 0x9) {
      ++pings_;
      if (answer_pings_) SendPong(payload);
    }
    return true;
  }
  // A client's frames are masked; an all-zero mask leaves the payload as is.
  void SendPong(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x8a);
    // Control payloads are under 126 bytes.
    frame += static_cast<char>(0x80 | static_cast<unsigned char>(payload.size()));
    frame.append(4, '\0');
    frame += payload;
    SendAll(frame);
  }

  int fd_ = -1;
  bool answer_pings_;
  bool upgraded_ = false;
  bool closed_ = false;
  Clock::time_point closed_at_{};
  int pings_ = 0;
  std::string in_;
  std::vector<std::string> texts_;
};

// One process pinging every second.
class KeepAliveTest : public ServerTest {
 protected:
  static constexpr int kPingSeconds = 1;
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    pinging_ = std::make_unique<ServerProcess>(
        Db(),
        std::map<std::string, std::string>{{"WS_PING_SECONDS", std::to_string(kPingSeconds)}});
    EXPECT_TRUE(pinging_->WaitReady()) << pinging_->Err();  // not ASSERT: see fixture.cpp
  }
  static void TearDownTestSuite() {
    pinging_.reset();
    ServerTest::TearDownTestSuite();
  }
  static std::unique_ptr<ServerProcess> pinging_;
};

std::unique_ptr<ServerProcess> KeepAliveTest::pinging_;

TEST_F(KeepAliveTest, AClientThatLeavesTwoPingsUnansweredIsDroppedAndOneThatAnswersStays) {
  using Clock = BareWsClient::Clock;
  const auto interval = std::chrono::seconds(kPingSeconds);
  Account a = SeedAccount("ka"), b = SeedAccount("kb");
  Response made = e2e::Send(
      pinging_->Port(),
      MakeRequest("POST", "/chat/direct", R"({"username":")" + b.username + "\"}", a.token));
  ASSERT_EQ(made.status, 200) << made.body;
  std::string chat = Unquote(made.body);

  // The silent client is dropped once its second ping has gone a whole
  // interval unanswered: about three intervals after it connected, never
  // before the second ping. The bound allows a second for a loaded machine.
  const auto earliest = 2 * interval;
  const auto latest = 3 * interval + std::chrono::seconds(1);
  struct Case {
    bool answers;
    std::unique_ptr<BareWsClient> client;
  };
  auto start = Clock::now();
  std::vector<Case> cases;
  for (bool answers : {false, true}) {
    cases.push_back({answers, std::make_unique<BareWsClient>(pinging_->Port(), b.token, answers)});
    ASSERT_TRUE(cases.back().client->Upgraded());
  }
  // Both over the same period, a little past the latest drop.
  auto until = start + latest + std::chrono::milliseconds(500);
  while (Clock::now() < until) {
    for (auto& c : cases)
      c.client->Pump(std::min(until, Clock::now() + std::chrono::milliseconds(20)));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.answers ? "answers pings" : "silent");
    const BareWsClient& client = *c.client;
    ASSERT_FALSE(client.Texts().empty());
    EXPECT_EQ(bj::parse(client.Texts().front()).at("type"), "ready");
    if (!c.answers) {
      ASSERT_TRUE(client.Closed());
      auto after = client.ClosedAt() - start;
      EXPECT_GE(after, earliest);
      EXPECT_LE(after, latest);
      EXPECT_EQ(client.Pings(), 2);
    } else {
      EXPECT_FALSE(client.Closed());
      EXPECT_GE(client.Pings(), 3);
    }
  }
  // The one that answers still gets its events.
  ASSERT_EQ(
      e2e::Send(pinging_->Port(),
                MakeRequest("POST", "/send/message",
                            R"({"chatID":")" + chat + R"(","content":"still here"})", a.token))
          .status,
      200);
  BareWsClient& alive = *cases[1].client;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (alive.Texts().size() < 2 && !alive.Closed() && Clock::now() < deadline) {
    alive.Pump(deadline);
  }
  ASSERT_EQ(alive.Texts().size(), 2u);
  EXPECT_EQ(bj::parse(alive.Texts()[1]).at("message").at("Content"), "still here");
}

}  // namespace
}  // namespace e2e
