// Posting and deleting messages and reading a chat's history over HTTP:
// membership and ownership tests, the identifier rule of a delete, store
// failures, and the history body byte for byte in two time zones.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "auth/token.hpp"
#include "support/faults.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

// The tests drive a running server over HTTP and judge each call in up to three places: the
// response, the rows read back through the database handle, and the text the server wrote to its
// error log. Most tests seed fresh accounts, open a direct chat, post through the helpers here and
// then compare. Log checks note the log's length just before the call, so text left by earlier
// calls cannot satisfy them. Store failures are switched on for a single call by a scoped SQL
// change. The golden test instead inserts its own rows with fixed identifiers and times, so that
// whole bodies can be compared.
class MessagesTest : public ServerTest {
 protected:
  // A direct chat of the two, opened through the API.
  static std::string OpenChat(const Account& a, const Account& b) {
    Response r = Call("POST", "/chat/direct", R"({"username":")" + b.username + "\"}", a.token);
    // This has to be EXPECT: a fatal ASSERT returns without a value and does not compile in a
    // function that returns a string. After a failure the helper still returns a string taken from
    // the error body, so later checks fail too.
    EXPECT_EQ(r.status, 200) << r.body;
    return Unquote(r.body);
  }
  static Response Send(const Account& from, const std::string& chat, const std::string& content) {
    // The content is pasted between the quotes unescaped, so a caller must pass text that is
    // already valid inside a JSON string.
    return Call("POST", "/send/message",
                R"({"chatID":")" + chat + R"(","content":")" + content + "\"}", from.token);
  }
  // The identifier of the last message `from` stored in `chat`.
  static std::string LastMessage(const Account& from, const std::string& chat) {
    // MAX(id) stands for "last" because identifiers grow with each insert. The sender filter keeps
    // the two members' messages in one chat apart.
    return Db().Scalar("SELECT MAX(id) FROM messages WHERE user_table_id = " + SqlQuote(from.id) +
                       " AND chat_table_id = " + SqlQuote(chat));
  }
  static std::string Exists(const std::string& message_id) {
    // The identifier is pasted in as a bare number, so pass only values read from the database.
    // The count comes back as text, which is why callers compare it with "0" or "1".
    return Db().Scalar("SELECT COUNT(*) FROM messages WHERE id = " + message_id);
  }
  static std::string CountIn(const std::string& chat) {
    // Counts messages of every sender in the chat, so a row stored under the wrong account would
    // show up as well.
    return Db().Scalar("SELECT COUNT(*) FROM messages WHERE chat_table_id = " + SqlQuote(chat));
  }
  static Response History(const Account& who, const std::string& chat) {
    return Call("GET", "/chat/" + chat, "", who.token);
  }
};

// The server answers these errors with a bare JSON string, so the quotes belong to the expected
// body.
constexpr const char* kNotFound = "\"error finding message with provided message and user ID\"";
constexpr const char* kNotAnInt = "\"error converting string ID to int\"";
constexpr const char* kNoHistory = "\"failed to get chat messages\"";

TEST_F(MessagesTest, PostedMessagesAreListedInOrderWithTheirSenders) {
  Account a = SeedAccount("pa"), b = SeedAccount("pb");
  std::string chat = OpenChat(a, b);
  // A chat without messages gives its member an empty array, not the error that outsiders get.
  EXPECT_EQ(History(a, chat).body, "[]");

  Response sent = Send(a, chat, "first");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"message":"message sent successfully"})");
  ASSERT_EQ(Send(b, chat, "").status, 200);  // the empty text is stored too
  std::string first = LastMessage(a, chat), second = LastMessage(b, chat);
  // Compared as numbers, since as text "10" would sort before "9".
  EXPECT_LT(std::stoll(first), std::stoll(second));

  Response h = History(b, chat);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "application/json; charset=utf-8");
  // The message identifier and the sender identifier are searched as one adjacent piece, so a hit
  // proves that they belong to the same message. The two positions then give the order.
  std::size_t m1 = h.body.find(R"({"ID":)" + first + R"(,"UserTableID":")" + a.id + "\"");
  std::size_t m2 = h.body.find(R"({"ID":)" + second + R"(,"UserTableID":")" + b.id + "\"");
  ASSERT_NE(m1, std::string::npos) << h.body;
  ASSERT_NE(m2, std::string::npos) << h.body;
  EXPECT_LT(m1, m2);
  EXPECT_NE(h.body.find(R"("Username":")" + a.username + "\""), std::string::npos);
  EXPECT_NE(h.body.find(R"("Content":"first"})"), std::string::npos);
  // The closing bracket in the pattern shows that the empty message is the last one in the array.
  EXPECT_NE(h.body.find(R"("Content":""}])"), std::string::npos);
  // The stored digests are never sent.
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = h.body.find(text); at != std::string::npos; at = h.body.find(text, at + 1)) ++n;
    return n;
  };
  // The first pattern matches any password field, the second only an empty one. There is one field
  // per message's sender, so equal counts of 2 mean both are blank; a digest in either would drop
  // the second count to 1.
  EXPECT_EQ(count(R"("Password":")"), 2);
  EXPECT_EQ(count(R"("Password":"")"), 2);
}

// A whole history is read in batches; each batch reads only the senders
// (and the chat) not written before, and every message still carries its
// own.
TEST_F(MessagesTest, LongHistoryKeepsEachMessagesSenderAcrossBatches) {
  Account a = SeedAccount("ha"), b = SeedAccount("hb");
  std::string chat = OpenChat(a, b);
  // One statement fills the chat from a sequence table of 1 to 700. Every third row belongs to b
  // and the rest to a, so senders alternate within any batch longer than two rows.
  ASSERT_EQ(Db().Exec("INSERT INTO messages (user_table_id, chat_table_id, content) SELECT IF(seq "
                      "% 3 = 0, " +
                      SqlQuote(b.id) + ", " + SqlQuote(a.id) + "), " + SqlQuote(chat) +
                      ", CONCAT('m', seq) FROM seq_1_to_700"),
            "");
  Response h = History(a, chat);
  // Fatal, because the parse below throws when the body is not JSON.
  ASSERT_EQ(h.status, 200);
  auto messages = boost::json::parse(h.body).as_array();
  ASSERT_EQ(messages.size(), 700u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i].as_object();
    // The index starts at 0 and the sequence at 1: i = 2 is "m3", sent by b, and i = 3 is "m4",
    // sent by a. This must mirror the IF in the insert.
    const Account& from = (i + 1) % 3 == 0 ? b : a;
    ASSERT_EQ(m.at("Content"), ("m" + std::to_string(i + 1)).c_str());
    ASSERT_EQ(m.at("UserTableID"), from.id.c_str()) << i;
    // The nested account is checked apart from the flat identifier above, since a sender reused
    // from an earlier batch could be attached to the wrong message while UserTableID stays right.
    ASSERT_EQ(m.at("UserTable").at("ID"), from.id.c_str()) << i;
    ASSERT_EQ(m.at("UserTable").at("Username"), from.username.c_str()) << i;
    ASSERT_EQ(m.at("ChatTable").at("ID"), chat.c_str()) << i;
  }
}

// There is no status or answer field because all these refusals look alike to the client; the log
// text is what tells them apart.
struct SendRefusal {
  std::string name;
  std::string body;  // "{mine}" and "{theirs}" stand for chat identifiers
  std::string log;
};

TEST_F(MessagesTest, RefusedPostsAnswer400WithoutBodyAndStoreNothing) {
  // The first two bodies fail while being bound, before any chat is looked up. The other three are
  // well formed and fail on membership, with an unknown chat treated just like somebody else's.
  const std::vector<SendRefusal> cases = {
      {"body not JSON", "{", "error binding json:"},
      {"chatID a number", R"({"chatID":7,"content":"x"})", "error binding json:"},
      {"chat of other users", R"({"chatID":"{theirs}","content":"x"})", "is not a member of chat"},
      {"no such chat", R"({"chatID":"0000000000000000000000000000000000000000","content":"x"})",
       "is not a member of chat"},
      {"own chat's identifier in capitals", R"({"chatID":"{mine in capitals}","content":"x"})",
       "is not a member of chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accounts and chats are made anew for each case, so the count of zero at the end concerns
    // this case alone.
    Account a = SeedAccount("sa"), b = SeedAccount("sb"), x = SeedAccount("sx"),
            y = SeedAccount("sy");
    std::string mine = OpenChat(a, b), theirs = OpenChat(x, y);
    std::string upper = mine;
    // The cast is needed because toupper is undefined for negative char values. The case relies on
    // the identifier holding at least one letter, as digits do not change.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string body = c.body;
    for (auto [key, value] : {std::pair{std::string("{theirs}"), theirs},
                              std::pair{std::string("{mine in capitals}"), upper}}) {
      // Replaces the first occurrence only, which is enough because a body holds at most one
      // placeholder. Bodies without one are sent as written.
      if (auto at = body.find(key); at != std::string::npos) body.replace(at, key.size(), value);
    }
    std::size_t log_start = Server().Err().size();
    Response r = Call("POST", "/send/message", body, a.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(LoggedSince(Server(), log_start, c.log)) << Server().Err().substr(log_start);
    // Counted by sender rather than by chat, so a message that slipped into the other users' chat
    // would be found too.
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM messages WHERE user_table_id = " + SqlQuote(a.id)),
              "0");
  }
}

struct GuardedPost {
  std::string name;
  std::string auth;  // "{gone}" stands for the token of an account that is gone
  std::string body;
  int status;
  std::string answer;
  std::string log;
};

// Posts read the caller's account together with the chat; the guard's
// answers still come first, whatever the body holds.
TEST_F(MessagesTest, PostsAnswerAsTheGuardBeforeLookingAtTheBody) {
  Account gone = SeedAccount("pg");
  // The token was issued while the account existed and stays well formed. Removing the row
  // afterwards makes the missing account the reason for the refusal.
  ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(gone.id)), "");
  const std::string good = R"({"chatID":"c","content":"x"})";
  // The content alone is 16384 bytes, so the whole body is somewhat longer.
  const std::string too_long = R"({"chatID":"c","content":")" + std::string(16384, 'x') + R"("})";
  const std::string gone_log =
      "user ID is not in the DataBase: failed to read user: record not found";
  // All cases expect 403, while a refused body would give 400, so the status shows which check
  // came first. Only the missing token gets a JSON explanation; the other refusals have an empty
  // body and a log line.
  const std::vector<GuardedPost> cases = {
      {"no token", "", good, 403, R"({"error":"Authorization is required"})", ""},
      {"a token that fails", "Bearer x", good, 403, "", "failed to validate token:"},
      {"gone, good body", "{gone}", good, 403, "", gone_log},
      {"gone, body not JSON", "{gone}", "{", 403, "", gone_log},
      {"gone, content too long", "{gone}", too_long, 403, "", gone_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t log_start = Server().Err().size();
    // Here the placeholder is the entire value and is compared as a whole, unlike the placeholders
    // searched for inside bodies in other tests.
    Response r = Call("POST", "/send/message", c.body, c.auth == "{gone}" ? gone.token : c.auth);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (!c.log.empty()) {
      EXPECT_TRUE(LoggedSince(Server(), log_start, c.log)) << Server().Err().substr(log_start);
    }
  }
}

TEST_F(MessagesTest, RefusedWriteAnswers400WithoutBody) {
  Account a = SeedAccount("wa"), b = SeedAccount("wb");
  std::string chat = OpenChat(a, b);
  std::size_t log_start = Server().Err().size();
  Response r;
  {
    // The inner block limits the trigger to this one post; it must be gone before other tests
    // insert messages. The response is declared outside so that it outlives the block.
    ScopedSql fault(Db(), RefuseTrigger("messages", "INSERT"), kDropRefuseTrigger);
    r = Send(a, chat, "x");
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  // The trigger's own refusal text is part of the expected line, which proves that the insert was
  // reached and that nothing earlier caused the 400.
  EXPECT_TRUE(
      LoggedSince(Server(), log_start, std::string("error:error sending message: ") + kRefusal));
  EXPECT_EQ(CountIn(chat), "0");
}

TEST_F(MessagesTest, OwnMessageIsDeletedOnce) {
  Account a = SeedAccount("oa"), b = SeedAccount("ob");
  std::string chat = OpenChat(a, b);
  ASSERT_EQ(Send(a, chat, "keep").status, 200);
  // Read before the second post, because LastMessage returns the highest identifier and would give
  // "drop" afterwards.
  std::string keep = LastMessage(a, chat);
  ASSERT_EQ(Send(a, chat, "drop").status, 200);
  std::string drop = LastMessage(a, chat);

  std::string body = R"({"id":")" + drop + "\"}";
  Response r = Call("DELETE", "/delete/message", body, a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"message deleted successfully"})");
  EXPECT_EQ(Exists(drop), "0");
  EXPECT_EQ(Exists(keep), "1");

  // The same request again finds no row, so a repeated delete is reported as not found rather than
  // as a success.
  Response again = Call("DELETE", "/delete/message", body, a.token);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, kNotFound);
}

// There is no field for the other member's message, since it must survive in every case.
struct DeleteCase {
  std::string name;
  std::string body;  // "{own}" and "{other}" stand for message identifiers
  bool with_token;
  int status;
  std::string answer;
  bool own_deleted;
  std::string log;  // empty: none checked
};

TEST_F(MessagesTest, DeleteTakesOnlyAnOwnMessageNamedByAnIntegerText) {
  // The checks run in order: the identifier must be a JSON string, must parse as a signed 64-bit
  // decimal, and must name a message of the caller. 9223372036854775808 is 2^63, one above the
  // maximum, so it fails to parse. -9223372036854775808 is exactly the minimum, so it parses and
  // fails only at the lookup. A plus sign or a leading zero keeps the value: for message 42, both
  // "+42" and "042" delete it.
  const std::vector<DeleteCase> cases = {
      {"another sender's message", R"({"id":"{other}"})", true, 400, kNotFound, false,
       "error finding message with provided message and user ID: record not found"},
      {"id as a number", R"({"id":{own}})", true, 400, "", false, "error binding JSON:"},
      {"not a number", R"({"id":"4x2"})", true, 400, kNotAnInt, false,
       "error converting string ID to int: parsing \"4x2\": invalid syntax"},
      {"empty", R"({"id":""})", true, 400, kNotAnInt, false, ""},
      {"leading blank", R"({"id":" {own}"})", true, 400, kNotAnInt, false, ""},
      {"sign only", R"({"id":"-"})", true, 400, kNotAnInt, false, ""},
      {"above the 64-bit range", R"({"id":"9223372036854775808"})", true, 400, kNotAnInt, false,
       "error converting string ID to int: parsing \"9223372036854775808\": value out of range"},
      {"lowest 64-bit value", R"({"id":"-9223372036854775808"})", true, 400, kNotFound, false, ""},
      {"plus sign", R"({"id":"+{own}"})", true, 200,
       R"({"message":"message deleted successfully"})", true, ""},
      {"leading zero", R"({"id":"0{own}"})", true, 200,
       R"({"message":"message deleted successfully"})", true, ""},
      {"no Authorization header", R"({"id":"{own}"})", false, 403,
       R"({"error":"Authorization is required"})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = SeedAccount("da"), b = SeedAccount("db");
    std::string chat = OpenChat(a, b);
    ASSERT_EQ(Send(a, chat, "mine").status, 200);
    ASSERT_EQ(Send(b, chat, "theirs").status, 200);
    std::string own = LastMessage(a, chat), other = LastMessage(b, chat);
    std::string body = c.body;
    // The replacement leaves the surrounding quotes to the case: with identifier 42, {"id":{own}}
    // becomes {"id":42}, a number, while the quoted form becomes {"id":"42"}.
    for (auto [key, value] :
         {std::pair{std::string("{own}"), own}, std::pair{std::string("{other}"), other}}) {
      if (auto at = body.find(key); at != std::string::npos) body.replace(at, key.size(), value);
    }
    std::size_t log_start = Server().Err().size();
    Response r = Call("DELETE", "/delete/message", body, c.with_token ? a.token : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Both rows are checked whatever the status, so a refusal that deleted something, or a success
    // that took the wrong message, is caught.
    EXPECT_EQ(Exists(own), c.own_deleted ? "0" : "1");
    EXPECT_EQ(Exists(other), "1");
    if (!c.log.empty()) {
      EXPECT_TRUE(LoggedSince(Server(), log_start, c.log)) << Server().Err().substr(log_start);
    }
  }
}

TEST_F(MessagesTest, RefusedDeleteAnswers400WithoutBody) {
  Account a = SeedAccount("ra"), b = SeedAccount("rb");
  std::string chat = OpenChat(a, b);
  ASSERT_EQ(Send(a, chat, "stays").status, 200);
  std::string id = LastMessage(a, chat);
  std::size_t log_start = Server().Err().size();
  Response r;
  {
    // The message is the caller's own, so the lookup succeeds and the failure comes from the
    // delete statement itself.
    ScopedSql fault(Db(), RefuseTrigger("messages", "DELETE"), kDropRefuseTrigger);
    r = Call("DELETE", "/delete/message", R"({"id":")" + id + "\"}", a.token);
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(
      LoggedSince(Server(), log_start, std::string("error:error deleting message: ") + kRefusal));
  EXPECT_EQ(Exists(id), "1");
}

TEST_F(MessagesTest, HistoryOnlyForMembersOfTheExactChat) {
  Account a = SeedAccount("ha"), b = SeedAccount("hb"), x = SeedAccount("hx");
  std::string chat = OpenChat(a, b);
  ASSERT_EQ(Send(a, chat, "secret").status, 200);
  std::string upper = chat;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Holds a pointer to an account of the enclosing test, which outlives the list of cases.
  struct Case {
    std::string name;
    const Account* who;
    std::string chat;
  };
  // All three get the same answer, so the reply does not reveal whether a chat exists. The
  // capitals case shows that a member too must give the identifier in its exact letter case.
  const std::vector<Case> cases = {
      {"not a member", &x, chat},
      {"no such chat", &a, "0000000000000000000000000000000000000000"},
      {"identifier in capitals", &a, upper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = History(*c.who, c.chat);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kNoHistory);
  }

  std::size_t log_start = Server().Err().size();
  Response r;
  {
    // The caller is a member this time, so only the hidden table can make the request fail. It is
    // restored at the end of the block, before anything else reads messages.
    ScopedSql fault(Db(), HideTable("messages"), RestoreTable("messages"));
    r = History(a, chat);
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kNoHistory);
  // The client sees the same body as an outsider does, so the log has to show the difference. 1146
  // with state 42S02 is the database's error for a table that does not exist. The double space is
  // part of the text being matched.
  EXPECT_TRUE(
      LoggedSince(Server(), log_start,
                  "failed to get messages: no  message found for chat Error 1146 (42S02): "));
}

// The history of a chat stored straight into the database, with texts that
// need escapes and times with and without fractions, as the server in each
// zone writes it. The stored wall-clock times stay; the offsets follow the
// zone (St. John's: -03:30 in winter, -02:30 in summer).
struct ZoneTexts {
  // The column holds a date only; it is written as midnight in the server's zone, with the offset
  // valid on that day.
  const char* ann_birth;
  const char* ann_created;
  const char* bob_birth;
  const char* bob_created;
  // Only this account has a deletion time. Those of the other account and of the chat are NULL and
  // use the unset form below.
  const char* bob_deleted;
  const char* chat_created;
};

std::string GoldenHistory(const ZoneTexts& z) {
  // A NULL time is written as year 1 with Valid false. It ends in Z in both zones, which is why it
  // is not part of ZoneTexts.
  const std::string unset = R"({"Time":"0001-01-01T00:00:00Z","Valid":false})";
  const std::string ann =
      std::string(R"({"ID":"golden00000000000010","Username":"gold_ann","FirstName":"Ann",)") +
      R"("LastName":"\u003cLee\u003e","Password":"","Gender":1,"Email":"ann@example.com",)" +
      R"("DateOfBirth":")" + z.ann_birth + R"(","CreatedTime":")" + z.ann_created +
      R"(","DeletedTime":)" + unset + "}";
  const std::string bob =
      std::string(R"({"ID":"golden00000000000020","Username":"gold_bob","FirstName":"Bob",)") +
      R"("LastName":"O'Neil","Password":"","Gender":2,"Email":"bob@example.com",)" +
      R"("DateOfBirth":")" + z.bob_birth + R"(","CreatedTime":")" + z.bob_created +
      R"(","DeletedTime":{"Time":")" + z.bob_deleted + R"(","Valid":true}})";
  const std::string chat_id = "0123456789abcdef0123456789abcdef01234567";
  const std::string chat = R"({"ID":")" + chat_id +
                           R"(","Name":"golden \u0026 co","CreatedTime":")" + z.chat_created +
                           R"(","DeletedTime":)" + unset + R"(,"Type":1})";
  // Each message repeats its full sender and the full chat, even when the one before it had the
  // same.
  auto message = [&](const char* id, const char* sender, const std::string& user,
                     const std::string& content) {
    return std::string(R"({"ID":)") + id + R"(,"UserTableID":")" + sender + R"(","UserTable":)" +
           user + R"(,"ChatTableID":")" + chat_id + R"(","ChatTable":)" + chat + R"(,"Content":)" +
           content + "}";
  };
  return "[" +
         message("900001", "golden00000000000010", ann,
                 R"("a\u003cb\u003e\u0026c\u2028\u2029\ufffd\ufffd\ufffdé\"q\"\\\n\t\u0001")") +
         "," + message("900002", "golden00000000000020", bob, R"("")") + "," +
         message("900003", "golden00000000000010", ann, R"("plain")") + "]";
}

TEST_F(MessagesTest, GoldenHistoryInTwoZones) {
  const char* tz = std::getenv("TZ");
  // The first set of expected offsets holds only in this zone, so a run elsewhere stops here with
  // a hint instead of a long body mismatch. The null test comes first because a std::string must
  // not be built from a null pointer.
  ASSERT_TRUE(tz != nullptr && std::string(tz) == "America/St_Johns")
      << "run this suite with TZ=America/St_Johns, as ctest does";
  const std::vector<std::string> fixture = {
      "INSERT INTO user_tables (id, username, first_name, last_name, password, gender, email, "
      "date_of_birth, created_time, deleted_time) VALUES "
      "('golden00000000000010', 'gold_ann', 'Ann', '<Lee>', "
      "'5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8', 1, 'ann@example.com', '1990-05-17', "
      "'2024-01-02 03:04:05.678', NULL), "
      "('golden00000000000020', 'gold_bob', 'Bob', 'O''Neil', "
      "'e38ad214943daad1d64c102faec29de4afe9da3d', 2, 'bob@example.com', '1985-12-01', "
      "'2024-07-01 12:00:00', '2024-02-29 23:59:59.999')",
      "INSERT INTO chat_tables (id, name, created_time, deleted_time, type) VALUES "
      "('0123456789abcdef0123456789abcdef01234567', 'golden & co', '2024-11-05 10:20:30.120', "
      "NULL, 1)",
      "INSERT INTO chat_members (user_table_id, chat_table_id, joined_time, left_time) VALUES "
      "('golden00000000000010', '0123456789abcdef0123456789abcdef01234567', "
      "'2024-11-05 10:20:30.121', NULL), "
      "('golden00000000000020', '0123456789abcdef0123456789abcdef01234567', "
      "'2024-11-05 10:20:30.122', NULL)",
      // Stored out of order: the history sorts by identifier. Message 900001
      // holds <, >, &, U+2028, U+2029, bytes that are not UTF-8 (an encoded
      // surrogate, which the database keeps), é, a quote, a backslash and
      // control characters.
      "INSERT INTO messages (id, user_table_id, chat_table_id, content) VALUES "
      "(900003, 'golden00000000000010', '0123456789abcdef0123456789abcdef01234567', 'plain')",
      "INSERT INTO messages (id, user_table_id, chat_table_id, content) VALUES "
      "(900001, 'golden00000000000010', '0123456789abcdef0123456789abcdef01234567', "
      "X'613C623E2663E280A8E280A9EDA080C3A92271225C0A0901')",
      "INSERT INTO messages (id, user_table_id, chat_table_id, content) VALUES "
      "(900002, 'golden00000000000020', '0123456789abcdef0123456789abcdef01234567', '')",
  };
  for (const auto& sql : fixture) ASSERT_EQ(Db().Exec(sql), "") << sql;
  // Confirms that the database kept the odd bytes unchanged. Otherwise a mismatch below could come
  // from storage rather than from the way the server writes them.
  ASSERT_EQ(Db().Scalar("SELECT HEX(content) FROM messages WHERE id = 900001"),
            "613C623E2663E280A8E280A9EDA080C3A92271225C0A0901");

  // The inserted account never logs in, so its token is made directly. It must be signed with the
  // key the servers under test check against.
  std::string token = *auth::CreateJWTToken("golden00000000000010", auth::TokenKey(kTestTokenKey));
  Request q;
  q.method = "GET";
  q.target = "/chat/0123456789abcdef0123456789abcdef01234567";
  q.authorization = token;

  // The qualified name is needed because the fixture's own Send, which posts a message, hides the
  // function that sends a raw request.
  Response local = e2e::Send(Port(), q);
  EXPECT_EQ(local.status, 200);
  // May and July fall in summer time and get -02:30; January, February, December and 5 November
  // get -03:30. Trailing zeros of a fraction are dropped: the stored .120 is written as .12, and a
  // whole second has no fraction at all.
  EXPECT_EQ(local.body,
            GoldenHistory({"1990-05-17T00:00:00-02:30", "2024-01-02T03:04:05.678-03:30",
                           "1985-12-01T00:00:00-03:30", "2024-07-01T12:00:00-02:30",
                           "2024-02-29T23:59:59.999-03:30", "2024-11-05T10:20:30.12-03:30"}));

  // A second server on the same database, differing in its zone. The same request and rows must
  // give the same clock times, now ending in Z, which shows that times are labelled with the zone
  // and not converted.
  ServerProcess utc(Db(), {{"TZ", "UTC"}});
  ASSERT_TRUE(utc.WaitReady()) << utc.Err();
  Response in_utc = e2e::Send(utc.Port(), q);
  EXPECT_EQ(in_utc.status, 200);
  EXPECT_EQ(in_utc.body, GoldenHistory({"1990-05-17T00:00:00Z", "2024-01-02T03:04:05.678Z",
                                        "1985-12-01T00:00:00Z", "2024-07-01T12:00:00Z",
                                        "2024-02-29T23:59:59.999Z", "2024-11-05T10:20:30.12Z"}));
}

}  // namespace
}  // namespace e2e
