// The chat list with unread counts and read markers, editing a message, the
// richer message pages and search, and their live events, through two
// server processes on one database.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.hpp"
#include "support/ws_client.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

// Drives the chat list, read markers, edits, message pages, search and live events over HTTP and
// WebSocket, and checks the answers against what was posted or what the database holds. Tests
// build their data through the routes themselves: accounts are seeded, Direct or Group opens a
// chat, Post fills it, and Read moves a marker. The number `n` that the helpers take goes on to
// CallEither, so one test can write through one process and look through the other. Both processes
// share one database and the test has one connection to it, so threads must not query it at the
// same time.
class MessengerFeaturesTest : public ServerTest {
 protected:
  static bj::value Json(const Response& r) { return bj::parse(r.body); }
  // Returns the body even when the status check fails. The helpers use EXPECT rather than ASSERT
  // because a fatal assertion can only stand in a function returning void, so a test carries on
  // after a failure here.
  static std::string Get(const Account& who, const std::string& target, int n = 0) {
    Response r = CallEither(n, "GET", target, "", who.token);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.body;
  }
  static std::string Direct(const Account& a, const Account& b) {
    Response r = Call("POST", "/chat/direct", R"({"username":")" + b.username + "\"}", a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return Unquote(r.body);
  }
  // The identifier is looked up by name in the database, not taken from the answer, so each test
  // needs a group name no other test uses. The name goes into both the JSON and the SQL unescaped.
  static std::string Group(const Account& a, const std::string& name,
                           const std::vector<Account>& others) {
    // The creator is listed first, as the route wants.
    std::string body =
        R"({"chatName":")" + name + R"(","users":[{"username":")" + a.username + "\"}";
    for (const auto& o : others) body += R"(,{"username":")" + o.username + "\"}";
    Response r = Call("POST", "/chat/group", body + "]}", a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return Db().Scalar("SELECT id FROM chat_tables WHERE name = '" + name + "'");
  }
  // Posts and gives the new message's identifier.
  static std::string Post(const Account& from, const std::string& chat, const std::string& text,
                          int n = 0) {
    // The text is pasted into the JSON as it stands, so a caller who wants a quote inside a
    // message must pass it already escaped for JSON.
    Response r =
        CallEither(n, "POST", "/send/message",
                   R"({"chatID":")" + chat + R"(","content":")" + text + "\"}", from.token);
    EXPECT_EQ(r.status, 200) << r.body;
    // The test's database connection serves one thread at a time.
    static std::mutex db_use;
    // Guards the query alone; the posts themselves still run side by side.
    std::lock_guard<std::mutex> lock(db_use);
    // Identifiers grow, so the highest in the chat is this post's own as long as nobody else posts
    // to that chat in between.
    return Db().Scalar("SELECT MAX(id) FROM messages WHERE chat_table_id = '" + chat + "'");
  }
  // Hands back the whole response unchecked, so callers can look at the status or at the marker
  // the server answers with.
  static Response Read(const Account& who, const std::string& chat, const std::string& up_to,
                       int n = 0) {
    return CallEither(n, "POST", "/chats/" + chat + "/read", R"({"up_to":")" + up_to + "\"}",
                      who.token);
  }
  // Finds a chat wherever it stands in the list, so callers need not depend on the order. When it
  // is missing the test is marked failed and an empty object comes back, on which a later at()
  // throws.
  static bj::object ItemOf(const bj::value& list, const std::string& chat) {
    for (const auto& item : list.at("chats").as_array()) {
      if (item.at("id") == chat.c_str()) return item.as_object();
    }
    ADD_FAILURE() << "no item for " << chat << " in " << list;
    return {};
  }
  // Takes the "ready" frame before returning, so a test starts causing events only once the server
  // has announced the connection, and the frames read afterwards are those events.
  static std::unique_ptr<WsClient> Live(int port, const Account& who) {
    auto c = std::make_unique<WsClient>(port, "/ws", "Bearer " + who.token);
    EXPECT_TRUE(c->Ok());
    auto ready = c->Next();
    EXPECT_TRUE(ready && bj::parse(*ready).at("type") == "ready");
    return c;
  }
  // The next frame of `type`, skipping others.
  static bj::value NextOfType(WsClient& c, const std::string& type) {
    // Bounded, so a missing event ends in a failure instead of an endless wait: it gives up after
    // 20 frames, or sooner when Next has nothing to give.
    for (int i = 0; i < 20; ++i) {
      auto text = c.Next();
      if (!text) break;
      bj::value frame = bj::parse(*text);
      if (frame.at("type") == type.c_str()) return frame;
    }
    ADD_FAILURE() << "no " << type << " frame";
    return {};
  }
};

// The direct chat gets three messages from b, so a has 3 unread there. The group then gets one
// from c and one from a, so a has 1 unread, and the group comes first because its last post is the
// newest.
TEST_F(MessengerFeaturesTest, ChatListIsOrderedByActivityWithUnreadCountsAndMarkers) {
  Account a = SeedAccount("la"), b = SeedAccount("lb"), c = SeedAccount("lc");
  // Gives b a first and last name, which a should later see as the name of the direct chat.
  ASSERT_EQ(
      Call("POST", "/user/update", R"({"first_name":"Bea","last_name":"Lee"})", b.token).status,
      200);
  std::string direct = Direct(a, b);
  std::string group = Group(a, "listgroup", {b, c});
  std::string m1 = Post(b, direct, "one");
  Post(b, direct, "two", 1);
  std::string m3 = Post(b, direct, "three");
  std::string hello = Post(c, group, "hello all", 1);
  std::string own = Post(a, group, "mine");

  bj::value list = bj::parse(Get(a, "/chats"));
  auto items = list.at("chats").as_array();
  ASSERT_EQ(items.size(), 2u) << list;
  EXPECT_EQ(items[0].at("id"), group.c_str());  // the newest activity first
  bj::object g = ItemOf(list, group), d = ItemOf(list, direct);
  EXPECT_EQ(g.at("type"), "group");
  EXPECT_EQ(g.at("members").as_int64(), 3);
  EXPECT_EQ(g.at("unread").as_int64(), 1);  // the caller's own message does not count
  EXPECT_EQ(g.at("last_message").at("preview"), "mine");
  EXPECT_EQ(g.at("last_message").at("sender_username"), a.username.c_str());
  EXPECT_FALSE(g.contains("peer_read_up_to"));
  EXPECT_EQ(d.at("type"), "direct");
  EXPECT_EQ(d.at("name"), "Bea Lee");  // the other person's display name
  EXPECT_EQ(d.at("unread").as_int64(), 3);
  EXPECT_TRUE(d.at("read_up_to").is_null());
  std::string sent = std::string(d.at("last_message").at("sent_time").as_string());
  EXPECT_EQ(sent.back(), 'Z') << sent;  // UTC, whatever the server's zone

  // Read up to the first: two left; b sees where a has read.
  ASSERT_EQ(Read(a, direct, m1, 1).status, 200);
  EXPECT_EQ(ItemOf(bj::parse(Get(a, "/chats")), direct).at("unread").as_int64(), 2);
  EXPECT_EQ(ItemOf(bj::parse(Get(b, "/chats", 1)), direct).at("peer_read_up_to"), m1.c_str());
  // A marker never moves back.
  Response back = Read(a, direct, m1);
  // The marker already stands at m1, so this repeat moves nothing and still succeeds.
  EXPECT_EQ(back.status, 200);
  ASSERT_EQ(Read(a, direct, m3).status, 200);
  // Naming m1 once the marker is at m3 answers with m3: the reply tells where the marker stands,
  // not what was asked for.
  EXPECT_EQ(Json(Read(a, direct, m1)).at("read_up_to"), m3.c_str());
  EXPECT_EQ(ItemOf(bj::parse(Get(a, "/chats")), direct).at("unread").as_int64(), 0);

  // Pages of one, joined by the cursor.
  bj::value first = bj::parse(Get(a, "/chats?limit=1"));
  ASSERT_EQ(first.at("chats").as_array().size(), 1u);
  std::string cursor(first.at("next").as_string());
  bj::value second = bj::parse(Get(a, "/chats?limit=1&before=" + cursor));
  ASSERT_EQ(second.at("chats").as_array().size(), 1u);
  EXPECT_EQ(second.at("chats").at(0).at("id"), direct.c_str());
  // The second page holds the last chat and still carries a cursor. A client learns that the list
  // has ended only from the following page, which is empty and has a null `next`.
  std::string last(second.at("next").as_string());
  bj::value third = bj::parse(Get(a, "/chats?limit=1&before=" + last));
  EXPECT_TRUE(third.at("chats").as_array().empty());
  EXPECT_TRUE(third.at("next").is_null());

  // Deleting a chat's newest message shows the one before it; deleting an
  // unread message takes it off the count.
  ASSERT_EQ(Call("DELETE", "/delete/message", R"({"id":")" + own + "\"}", a.token).status, 200);
  g = ItemOf(bj::parse(Get(a, "/chats")), group);
  // The deleted message was a's own and never counted, so the preview falls back to c's message
  // while unread stays at 1.
  EXPECT_EQ(g.at("last_message").at("preview"), "hello all");
  EXPECT_EQ(g.at("unread").as_int64(), 1);
  ASSERT_EQ(Call("DELETE", "/delete/message", R"({"id":")" + hello + "\"}", c.token).status, 200);
  g = ItemOf(bj::parse(Get(a, "/chats", 1)), group);
  // A chat with no messages left stays in the list, with a null last message.
  EXPECT_TRUE(g.at("last_message").is_null()) << g;
  EXPECT_EQ(g.at("unread").as_int64(), 0);
}

// Each row is one request that must be refused with exactly this status and body. The stranger has
// a valid account and even shares another chat with a, so its refusals come from not being a
// member of this chat.
TEST_F(MessengerFeaturesTest, RefusalsOfTheNewRoutes) {
  Account a = SeedAccount("ra"), b = SeedAccount("rb"), stranger = SeedAccount("rs");
  std::string chat = Direct(a, b);
  std::string other = Direct(a, stranger);
  std::string mine = Post(a, chat, "mine");
  std::string elsewhere = Post(a, other, "elsewhere");
  struct Case {
    std::string method, target, body;
    // Points at one of the accounts above; null sends the request with an empty token.
    const Account* who;
    int status;
    std::string error;
  };
  const std::string bad_page = R"({"error":"invalid page"})";
  // The rows sit on or past the limits: a page of 0 or 201, content of 16384 characters, a query
  // of 1 or 257 characters or of spaces alone. `elsewhere` is a real message that a can see, but
  // in another chat, so it cannot mark this one. b is a member of the chat and still gets "message
  // not found" when editing a's message.
  const std::vector<Case> cases = {
      {"GET", "/chats?limit=0", "", &a, 400, bad_page},
      {"GET", "/chats?limit=201", "", &a, 400, bad_page},
      {"GET", "/chats?limit=x", "", &a, 400, bad_page},
      {"GET", "/chats?before=%25%25", "", &a, 400, bad_page},
      {"GET", "/chats?before=bm90YWN1cnNvcg", "", &a, 400, bad_page},
      {"GET", "/chats/" + chat + "/messages?limit=0", "", &a, 400, bad_page},
      {"GET", "/chats/" + chat + "/messages", "", &stranger, 404, R"({"error":"chat not found"})"},
      {"POST", "/chats/" + chat + "/read", R"({"up_to":")" + mine + "\"}", &stranger, 404,
       R"({"error":"chat not found"})"},
      {"POST", "/chats/" + chat + "/read", R"({"up_to":")" + elsewhere + "\"}", &a, 400,
       R"({"error":"invalid message"})"},
      {"POST", "/chats/" + chat + "/read", R"({"up_to":"x1"})", &a, 400,
       R"({"error":"invalid message"})"},
      {"POST", "/chats/" + chat + "/read", R"({"up_to":)", &a, 400, R"({"error":"invalid body"})"},
      {"POST", "/edit/message", R"({"id":")" + mine + R"(","content":"hijack"})", &b, 404,
       R"({"error":"message not found"})"},
      {"POST", "/edit/message", R"({"id":"-4","content":"x"})", &a, 400,
       R"({"error":"invalid message"})"},
      {"POST", "/edit/message",
       R"({"id":")" + mine + R"(","content":")" + std::string(16384, 'x') + "\"}", &a, 400,
       R"({"error":"failed to validate: content is too long"})"},
      {"GET", "/search?q=a", "", &a, 400, R"({"error":"invalid query"})"},
      {"GET", "/search?q=" + std::string(257, 'q'), "", &a, 400, R"({"error":"invalid query"})"},
      {"GET", "/search?q=%20%20%20", "", &a, 400, R"({"error":"invalid query"})"},
      {"GET", "/chats", "", nullptr, 403, R"({"error":"Authorization is required"})"},
  };
  for (const auto& c : cases) {
    Response r = Call(c.method, c.target, c.body, c.who ? c.who->token : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target.substr(0, 80) << " " << r.body;
    EXPECT_EQ(r.body, c.error) << c.target.substr(0, 80);
  }
  // Neither b's edit nor the overlong one may have left a trace in the stored text.
  EXPECT_EQ(Db().Scalar("SELECT content FROM messages WHERE id = " + mine), "mine");
}

// Four writers make 15 posts each while some messages are deleted and a's marker moves. The stored
// count must then equal one made from the messages themselves.
TEST_F(MessengerFeaturesTest, UnreadCountsMatchARecountUnderConcurrentPostsDeletesAndReads) {
  Account a = SeedAccount("ua"), b = SeedAccount("ub"), c = SeedAccount("uc");
  std::string group = Group(a, "countgroup", {b, c});
  ASSERT_GT(SecondPort(), 0);  // started here, before the threads share it
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writers 0 and 2 post as b, 1 and 3 as c, so a writes nothing and every message left past
      // its marker counts as unread.
      const Account& from = w % 2 == 0 ? b : c;
      for (int i = 0; i < 15; ++i) {
        std::string id = Post(from, group, "n" + std::to_string(w) + "_" + std::to_string(i), i);
        // Happens at i = 0, 5 and 10. The answers to deletes and reads are not checked, because
        // the comparison at the end starts from whatever state the database reached.
        if (i % 5 == 0) {
          CallEither(i, "DELETE", "/delete/message", R"({"id":")" + id + "\"}", from.token);
        }
        if (w == 0 && i % 4 == 0) Read(a, group, id, i);
      }
    });
  }
  for (auto& t : writers) t.join();
  // A null marker is taken as 0, below every identifier, so all messages from others would count.
  std::string marker =
      Db().Scalar("SELECT COALESCE(read_up_to, 0) FROM chat_members WHERE chat_table_id = '" +
                  group + "' AND user_table_id = '" + a.id + "'");
  // Applies the unread rule directly: messages past the marker that a did not write. It has no
  // filter for deleted messages, so those must be gone as rows.
  std::string recount =
      Db().Scalar("SELECT COUNT(*) FROM messages WHERE chat_table_id = '" + group + "' AND id > " +
                  marker + " AND user_table_id <> '" + a.id + "'");
  EXPECT_EQ(std::to_string(ItemOf(bj::parse(Get(a, "/chats")), group).at("unread").as_int64()),
            recount);
  // Writer 0 last reads at i = 12 and posts twice more, so something should be left unread. Two
  // zeros agreeing would prove little.
  EXPECT_NE(recount, "0");
}

// Each post also marks its chat's activity; posts to one chat at once
// must take their locks in one order, so none waits on another in a cycle
// (the database would refuse one as a deadlock, which the log would show
// even when a retry then succeeded).
TEST_F(MessengerFeaturesTest, SimultaneousPostsToOneChatNeverDeadlock) {
  Account a = SeedAccount("da"), b = SeedAccount("db");
  std::string group = Group(a, "busygroup", {b});
  ASSERT_GT(SecondPort(), 0);
  // Remembers how long the log is now, so only what is written during the posts below is searched
  // and not the output of earlier tests.
  const std::size_t offset = Server().Err().size();
  std::vector<std::thread> posters;
  std::atomic<int> refused{0};
  for (int t = 0; t < 16; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        Response r =
            CallEither(t, "POST", "/send/message",
                       R"({"chatID":")" + group + R"(","content":"busy"})", (t % 2 ? b : a).token);
        if (r.status != 200) ++refused;
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(Server().Err().find("Deadlock", offset), std::string::npos)
      << Server().Err().substr(offset, 2000);
  // 16 threads with 8 posts each make 128; every accepted post must be stored exactly once.
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM messages WHERE chat_table_id = '" + group + "'"),
            "128");
}

// 4 threads with 251 posts each make 1004 messages, five more than the 999 the list will show. The
// flag beside the number tells a capped count from a true 999.
TEST_F(MessengerFeaturesTest, AnUnreadCountStopsAtItsCap) {
  Account a = SeedAccount("ca"), b = SeedAccount("cb");
  std::string chat = Direct(a, b);
  ASSERT_GT(SecondPort(), 0);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 251; ++i) {
        EXPECT_EQ(CallEither(t, "POST", "/send/message",
                             R"({"chatID":")" + chat + R"(","content":"bulk"})", b.token)
                      .status,
                  200);
      }
    });
  }
  for (auto& p : posters) p.join();
  bj::object item = ItemOf(bj::parse(Get(a, "/chats")), chat);
  EXPECT_EQ(item.at("unread").as_int64(), 999);
  EXPECT_EQ(item.at("unread_capped"), true);
}

TEST_F(MessengerFeaturesTest, EditsAndReadsReachMembersLiveOnEitherProcess) {
  Account a = SeedAccount("ea"), b = SeedAccount("eb");
  std::string chat = Direct(a, b);
  std::string id = Post(a, chat, "tpyo");
  // b listens on the second process and a on the first, so each event has to reach both processes
  // whichever one handled the request.
  auto peer = Live(SecondPort(), b);
  auto own_other = Live(Port(), a);
  Response edited =
      Call("POST", "/edit/message", R"({"id":")" + id + R"(","content":"typo fixed"})", a.token);
  ASSERT_EQ(edited.status, 200) << edited.body;
  bj::value answer = Json(edited);
  EXPECT_EQ(answer.at("content"), "typo fixed");
  EXPECT_FALSE(answer.at("edited_time").is_null());
  EXPECT_EQ(answer.at("sender").at("username"), a.username.c_str());
  bj::value frame = NextOfType(*peer, "message.updated");
  // The event carries exactly what the message page shows.
  bj::value page = bj::parse(Get(b, "/chats/" + chat + "/messages", 1));
  ASSERT_EQ(page.as_array().size(), 1u);
  EXPECT_EQ(frame.at("message"), page.at(0));
  // The author's answer, the live event and the page read by b are all equal, so the message's
  // shape must not depend on who is looking.
  EXPECT_EQ(frame.at("message"), answer);

  ASSERT_EQ(Read(b, chat, id, 1).status, 200);
  // Both sides are told, the reader's own connection included, and `user_id` names the reader.
  // Frames still queued from the edit are skipped by NextOfType.
  for (WsClient* c : {own_other.get(), peer.get()}) {
    bj::value read = NextOfType(*c, "chat.read");
    EXPECT_EQ(read.at("chat_id"), chat.c_str());
    EXPECT_EQ(read.at("user_id"), b.id.c_str());
    EXPECT_EQ(read.at("up_to"), id.c_str());
  }
  // A read that moves nothing tells nobody.
  ASSERT_EQ(Read(b, chat, id).status, 200);
  // The loop above already took this connection's "chat.read" frame, so any frame arriving here
  // would be a second announcement.
  EXPECT_FALSE(peer->Next(400).has_value());
}

TEST_F(MessengerFeaturesTest, MessagePagesInTheRicherShape) {
  Account a = SeedAccount("pa"), b = SeedAccount("pb");
  std::string chat = Direct(a, b);
  std::vector<std::string> ids;
  // a writes p0, p2 and p4, b writes p1 and p3.
  for (int i = 0; i < 5; ++i) ids.push_back(Post(i % 2 ? b : a, chat, "p" + std::to_string(i)));
  bj::value newest = bj::parse(Get(a, "/chats/" + chat + "/messages?limit=2"));
  ASSERT_EQ(newest.as_array().size(), 2u);
  EXPECT_EQ(newest.at(0).at("id"), ids[3].c_str());  // oldest first within the page
  EXPECT_EQ(newest.at(1).at("content"), "p4");
  EXPECT_EQ(newest.at(1).at("chat_id"), chat.c_str());
  EXPECT_TRUE(newest.at(1).at("edited_time").is_null());
  // `before` leaves out the message it names: before p3, a page of two is p1 and p2, the nearest
  // older ones and not the oldest in the chat.
  bj::value older = bj::parse(Get(a, "/chats/" + chat + "/messages?limit=2&before=" + ids[3]));
  EXPECT_EQ(older.at(0).at("content"), "p1");
  // `after` leaves out its message too, so only p4 follows p3, and p4 is a's.
  bj::value after = bj::parse(Get(a, "/chats/" + chat + "/messages?after=" + ids[3]));
  ASSERT_EQ(after.as_array().size(), 1u);
  EXPECT_EQ(after.at(0).at("sender").at("id"), a.id.c_str());
}

TEST_F(MessengerFeaturesTest, SearchFindsEveryWordInTheCallersChatsOnly) {
  Account a = SeedAccount("sa"), b = SeedAccount("sb"), outsider = SeedAccount("so");
  std::string chat = Direct(a, b), theirs = Direct(b, outsider);
  std::string both = Post(b, chat, "Quarterly Report draft ready");
  Post(a, chat, "the quarterly numbers");
  // After C++ and then JSON unescaping, the stored text has plain quotes around the last word. The
  // signs in it are ones that a full-text or LIKE search could take as operators.
  std::string ops = Post(a, chat, "50% off +plus -minus a_b \\\"quoted\\\"");
  std::string cjk = Post(b, chat, "明日の会議は十時です");
  Post(outsider, theirs, "quarterly report for strangers");
  // Gives the identifiers of the hits in the order the server lists them. `q` must already be
  // percent-encoded, and `extra` is appended as further parameters.
  auto found = [&](const std::string& q, const std::string& extra = "") {
    bj::value r = bj::parse(Get(a, "/search?q=" + q + extra));
    std::vector<std::string> ids;
    for (const auto& hit : r.at("results").as_array()) {
      ids.emplace_back(hit.at("message").at("id").as_string());
    }
    return ids;
  };
  // Letter case is ignored and both words are required, so "the quarterly numbers" is not a hit.
  EXPECT_EQ(found("quarterly%20REPORT"), std::vector<std::string>{both});
  // Three messages hold the word, but the third is in a chat between b and the outsider, which a
  // is not in.
  EXPECT_EQ(found("quarterly").size(), 2u);
  // Decodes to "+plus -minus". Were the minus an operator, it would exclude this very message,
  // which contains that word.
  EXPECT_EQ(found("%2Bplus%20-minus"), std::vector<std::string>{ops});
  EXPECT_EQ(found("50%25"), std::vector<std::string>{ops});
  EXPECT_EQ(found("a_b"), std::vector<std::string>{ops});
  // Decodes to "a%b". As a wildcard the percent sign would match the stored "a_b", so an empty
  // result shows it is taken literally.
  EXPECT_TRUE(found("a%25b").empty());
  // The word is found inside a sentence written without spaces, so matching cannot depend on gaps
  // between words.
  EXPECT_EQ(found("%E4%BC%9A%E8%AD%B0"), std::vector<std::string>{cjk});  // 会議
  // `both` is the oldest hit and `before` leaves it out; the other hit was posted later, so
  // nothing remains.
  EXPECT_EQ(found("quarterly", "&chat_id=" + chat + "&before=" + both).size(), 0u);
  bj::value hit = bj::parse(Get(a, "/search?q=report")).at("results").at(0);
  EXPECT_EQ(hit.at("chat").at("id"), chat.c_str());
  EXPECT_EQ(hit.at("message").at("content"), "Quarterly Report draft ready");
}

}  // namespace
}  // namespace e2e
