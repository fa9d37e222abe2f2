// What one careless or hostile request must not do to the stored data or to
// the answers others get: duplicate memberships, accounts brought back,
// usernames that collide, unbounded texts and pages, database failures
// taken for the client's fault, database texts in answers.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

// Drives a running service over HTTP and, beside each answer, looks straight into its database, so
// that a refusal passes only if the stored rows agree with it. The fixture's helpers build JSON
// bodies and the expected refusals; they paste their arguments in unescaped, so values must hold
// no quotes or backslashes. Tests make accounts of their own but may share tables with rows left
// by others, which is why whole-table counts are compared with a count taken earlier. Faults such
// as triggers or a hidden table are put in place for a scope and undone at its end.
class DataSoundnessTest : public ServerTest {
 protected:
  // The comma goes before each element but the first, so users {"a","b"} give
  // [{"username":"a"},{"username":"b"}] and an empty list gives []. Repeated names are kept as
  // they are, which the duplicate and size tests depend on.
  static std::string GroupBody(const std::string& name, const std::vector<std::string>& users) {
    std::string body = R"({"chatName":")" + name + R"(","users":[)";
    for (std::size_t i = 0; i < users.size(); ++i) {
      body += (i ? "," : "") + std::string(R"({"username":")") + users[i] + "\"}";
    }
    return body + "]}";
  }
  // Returns the query's single value as text, so results are compared with strings such as "2". It
  // serves for other one-value queries too, for instance the CONCAT of a user's names.
  static std::string Count(const std::string& sql) { return Db().Scalar(sql); }
  static std::string LoginBody(const std::string& username, const std::string& password) {
    return R"({"username":")" + username + R"(","password":")" + password + "\"}";
  }
  // `n` counts units, not bytes: an emoji of four bytes repeated 64 times is 256 bytes but 64
  // characters. The length cases need that difference.
  static std::string Repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  }
  // `field` must be the JSON name the route uses, since the refusal quotes it: "content" gives
  // {"error":"failed to validate: content is too long"}.
  static std::string TooLong(const std::string& field) {
    return R"({"error":"failed to validate: )" + field + R"( is too long"})";
  }
};

TEST_F(DataSoundnessTest, GroupStoresOneMembershipPerDistinctMember) {
  Account a = SeedAccount("dup"), b = SeedAccount("dup");
  // Five entries name two distinct accounts, the creator among them, so two membership rows must
  // result and not five.
  Response r = Call("POST", "/chat/group",
                    GroupBody("dups", {a.username, b.username, a.username, b.username, a.username}),
                    a.token);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = Unquote(r.body);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_members WHERE chat_table_id = " + SqlQuote(id)), "2");
  Response list = Call("GET", "/user/chat/list", "", a.token);
  EXPECT_EQ(list.body, R"([{"ChatID":")" + id + R"(","ChatName":"dups"}])");
  // The database refuses a second membership of the same pair.
  EXPECT_NE(Db().Exec("INSERT INTO chat_members (user_table_id, chat_table_id) VALUES (" +
                      SqlQuote(a.id) + "," + SqlQuote(id) + ")"),
            "");
}

TEST_F(DataSoundnessTest, GroupMemberListIsBounded) {
  Account a = SeedAccount("many");
  // 1001 is one entry over the limit. As the entries all name one account, the limit must apply to
  // the list as sent: dropping duplicates first would leave a single member and let the request
  // pass.
  std::vector<std::string> names(1001, a.username);
  // Taken before both requests. The refused one must add no chat and the accepted one exactly one,
  // so a single comparison with this count plus one at the end covers both.
  const std::string chats = Count("SELECT COUNT(*) FROM chat_tables");
  Response r = Call("POST", "/chat/group", GroupBody("big", names), a.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"too many members"})");
  names.pop_back();
  r = Call("POST", "/chat/group", GroupBody("big", names), a.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_tables"), std::to_string(std::stoi(chats) + 1));
}

// Races a deletion against a group creation that has already read its members. The creation must
// fail as a whole; writing the stale member back along with the group would revive the deleted
// account.
TEST_F(DataSoundnessTest, MemberDeletedDuringGroupCreationStaysDeleted) {
  Account a = SeedAccount("stay"), b = SeedAccount("gone");
  const std::string chats = Count("SELECT COUNT(*) FROM chat_tables");
  Response r;
  {
    // The chat row waits inside the transaction, after the members were read.
    ScopedSql slow(Db(), SlowTrigger("chat_tables", "INSERT", "1.5"), kDropSlowTrigger);
    // The async policy starts the request at once on another thread; a deferred one would run it
    // at get(), after the deletion, and there would be no race. If an assertion leaves the block
    // early, the future is destroyed before `slow` and waits for the request, so the trigger
    // outlives it.
    auto pending = std::async(std::launch::async, [&] {
      return Call("POST", "/chat/group", GroupBody("late", {a.username, b.username}), a.token);
    });
    // 600 ms falls within the 1.5 s for which the trigger holds the chat row: late enough for the
    // members to have been read, and with some 900 ms left for the deletion to finish before the
    // insert goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(b.id)), "");
    r = pending.get();
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"user not found"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_tables WHERE id = " + SqlQuote(b.id)), "0");
  // The chat row was inserted before the memberships failed, so an unchanged count shows that the
  // transaction was rolled back whole.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_tables"), chats);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_members WHERE user_table_id = " + SqlQuote(a.id)),
            "0");
  Response login = Call("POST", "/login", LoginBody(b.username, b.password));
  EXPECT_EQ(login.status, 400) << login.body;
}

// Some MySQL collations give all characters beyond U+FFFF the same weight, which makes different
// emoji compare equal. The three names differ in nothing but such characters, so under such a
// collation they would be one username.
TEST_F(DataSoundnessTest, UsernamesOutsideTheBasicPlaneStayApart) {
  const std::string smile = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80zq";  // U+1F600 twice
  const std::string ghost = "\xF0\x9F\x91\xBB\xF0\x9F\x91\xBBzq";  // U+1F47B twice
  const std::string devil = "\xF0\x9F\x98\x88\xF0\x9F\x98\x88zq";  // U+1F608 twice
  ASSERT_EQ(Call("POST", "/register", RegisterBody(smile, "smilepass1")).status, 200);
  Response other = Call("POST", "/register", RegisterBody(devil, "devilpass1"));
  EXPECT_EQ(other.status, 200) << other.body;
  // The third name was never registered. With the first one's password, a 200 here could only mean
  // that the lookup had matched another account's row.
  Response wrong = Call("POST", "/login", LoginBody(ghost, "smilepass1"));
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(Call("POST", "/login", LoginBody(smile, "smilepass1")).status, 200);
  EXPECT_EQ(Call("POST", "/login", LoginBody(devil, "devilpass1")).status, 200);
  // Letters still match without regard to case.
  ASSERT_EQ(Call("POST", "/register", RegisterBody("Casey\xF0\x9F\x98\x80", "caseypass1")).status,
            200);
  // One name tests both rules together: the letters differ in case and must match, while the emoji
  // after them is the same.
  Response again = Call("POST", "/register", RegisterBody("CASEY\xF0\x9F\x98\x80", "caseypass2"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "\"repeated username\"");
  EXPECT_EQ(Call("POST", "/login", LoginBody("cAsEy\xF0\x9F\x98\x80", "caseypass1")).status, 200);
}

// A write the database refuses as a conflict (a deadlock, or a lost
// certification on a cluster: both errno 1213) was rolled back whole, so the
// service runs it again, three times at most. The refusals come from a
// trigger that counts down in a table outside transactions.
TEST_F(DataSoundnessTest, ConflictsAreRetriedThreeTimesThenAnswer500) {
  Account a = SeedAccount("cfa"), b = SeedAccount("cfb");
  // MyISAM takes no part in transactions, so the countdown stays when the refused insert is rolled
  // back. In a transactional table `n` would be restored each time and the trigger would refuse
  // for ever.
  ASSERT_EQ(Db().Exec("CREATE TABLE e2e_conflicts (n int) ENGINE=MyISAM"), "");
  ASSERT_EQ(Db().Exec("INSERT INTO e2e_conflicts VALUES (0)"), "");
  Response chat = Call("POST", "/chat/direct", R"({"username":")" + b.username + "\"}", a.token);
  ASSERT_EQ(chat.status, 200) << chat.body;
  // The answer is the id as a JSON string; cutting the first and last characters removes its
  // quotes.
  const std::string chat_id = chat.body.substr(1, chat.body.size() - 2);
  // `refusals` is how many inserts into `table` the trigger turns down, and `count` a query that
  // must give 1 after a 200 and 0 otherwise.
  struct Case {
    std::string table, method, target, body, count;
    int refusals, status;
  };
  // One first attempt and three retries make four attempts. Three refusals are thus still answered
  // 200 by the fourth attempt, two by the third, while four refusals use up all attempts and give
  // 500.
  const std::vector<Case> cases = {
      // A statement on its own.
      {"contact_tables", "POST", "/user/contact/" + b.id, "",
       "SELECT COUNT(*) FROM contact_tables WHERE user_table_id = " + SqlQuote(a.id), 3, 200},
      // A transaction (the chat row, then its memberships).
      {"chat_members", "POST", "/chat/group",
       R"({"chatName":"retried","users":[{"username":")" + a.username + R"("},{"username":")" +
           b.username + "\"}]}",
       "SELECT COUNT(*) FROM chat_tables WHERE name = 'retried'", 2, 200},
      // A procedure that commits itself; one refusal too many.
      {"messages", "POST", "/send/message",
       R"({"chatID":")" + chat_id + R"(","content":"conflicted"})",
       "SELECT COUNT(*) FROM messages WHERE content = 'conflicted'", 4, 500},
  };
  for (const auto& c : cases) {
    // The countdown is updated before SIGNAL, which ends the trigger. One attempt uses up one
    // refusal even for a group of two members, because the first refused row aborts the statement.
    // The trigger is dropped at the end of each round, which frees its name for the next table.
    ScopedSql trigger(Db(),
                      "CREATE TRIGGER e2e_conflict BEFORE INSERT ON `" + c.table +
                          "` FOR EACH ROW IF (SELECT n FROM e2e_conflicts) > 0 THEN "
                          "UPDATE e2e_conflicts SET n = n - 1; SIGNAL SQLSTATE '40001' SET "
                          "MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'conflict by test'; END IF",
                      "DROP TRIGGER e2e_conflict");
    ASSERT_EQ(Db().Exec("UPDATE e2e_conflicts SET n = " + std::to_string(c.refusals)), "");
    Response r = Call(c.method, c.target, c.body, a.token);
    EXPECT_EQ(r.status, c.status) << c.table << r.body;
    // Exactly "1" also rules out a retry that stores twice. For the group it shows that the chat
    // rows of the two refused attempts were rolled back and not left beside the third.
    EXPECT_EQ(Db().Scalar(c.count), c.status == 200 ? "1" : "0") << c.table;
    // Every refusal was met by a new attempt: none is left over.
    EXPECT_EQ(Db().Scalar("SELECT n FROM e2e_conflicts"), "0") << c.table;
  }
  EXPECT_EQ(Db().Exec("DROP TABLE e2e_conflicts"), "");
}

// `field` serves twice: it names the JSON member that carries `value` and the one the refusal must
// quote. The same first name is therefore "first_name" for registration and "firstname" for
// editing.
struct LengthCase {
  std::string name;
  std::string route;  // "register", "update", "edit", "group", "message"
  std::string field;  // the JSON name in the refusal
  std::string value;
  bool fits;
};

TEST_F(DataSoundnessTest, OverLongFieldsAreRefusedBeforeAnythingIsStored) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  // Names and messages are limited in characters: 64 emoji (256 bytes) pass as a username while 65
  // letters (65 bytes) do not. The e-mail's suffix has 12 bytes, so 242 + 12 = 254 is the longest
  // accepted and 243 + 12 = 255 is refused.
  const std::vector<LengthCase> cases = {
      {"username of 65 letters", "register", "username", Repeat("u", 65), false},
      {"username of 64 emoji", "register", "username", Repeat(emoji, 64), true},
      {"first name of 65", "register", "first_name", Repeat("f", 65), false},
      {"last name of 65", "register", "last_name", Repeat("l", 65), false},
      {"e-mail of 255 bytes", "register", "email", Repeat("e", 243) + "@example.com", false},
      {"e-mail of 254 bytes", "register", "email", Repeat("e", 242) + "@example.com", true},
      {"new username of 65", "update", "username", Repeat("n", 65), false},
      {"new first name of 65", "update", "first_name", Repeat("n", 65), false},
      {"edited first name of 65", "edit", "firstname", Repeat("<", 65), false},
      {"edited last name of 64 emoji", "edit", "lastname", Repeat(emoji, 64), true},
      {"chat name of 129", "group", "chatName", Repeat("c", 129), false},
      {"chat name of 128 emoji", "group", "chatName", Repeat(emoji, 128), true},
      {"message of 16384", "message", "content", Repeat("<", 16384), false},
      {"message of 16383 emoji", "message", "content", Repeat(emoji, 16383), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account and group for each case, so that a name changed by an accepted case cannot
    // disturb the checks of a later one.
    Account a = SeedAccount("len");
    std::string group =
        Unquote(Call("POST", "/chat/group", GroupBody("g", {a.username}), a.token).body);
    const std::string messages_before =
        Count("SELECT COUNT(*) FROM messages WHERE chat_table_id = " + SqlQuote(group));
    Response r;
    // `c` refers to an element of `cases`, so the pointer difference is its index and each case
    // gets a username of its own: lenreg0, lenreg1 and so on.
    std::string registered = "lenreg" + std::to_string(&c - cases.data());
    if (c.route == "register") {
      std::string body = RegisterBody(registered, "pw12345678");
      // The row check further down must look for the name actually sent, so this follows when the
      // username itself is the field under test.
      if (c.field == "username") registered = c.value;
      std::string key = "\"" + c.field + "\":\"";
      // `at` is the first character of the field's value and the next quote is its end, so the
      // replacement swaps the value and leaves the rest of the body valid. It relies on
      // RegisterBody writing the key and value with no space between them.
      std::size_t at = body.find(key) + key.size();
      body.replace(at, body.find('"', at) - at, c.value);
      r = Call("POST", "/register", body);
    } else if (c.route == "update") {
      r = Call("POST", "/user/update", R"({")" + c.field + R"(":")" + c.value + "\"}", a.token);
    } else if (c.route == "edit") {
      r = Call("POST", "/user/edit",
               R"({"username":")" + a.username + R"(",")" + c.field + R"(":")" + c.value + "\"}",
               a.token);
    } else if (c.route == "group") {
      r = Call("POST", "/chat/group", GroupBody(c.value, {a.username}), a.token);
    } else {
      r = Call("POST", "/send/message",
               R"({"chatID":")" + group + R"(","content":")" + c.value + "\"}", a.token);
    }
    if (c.fits) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, TooLong(c.field));
    // Nothing of the request was stored.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_tables WHERE username = " + SqlQuote(registered)),
              "0");
    // The seeded names are Ada and Lovelace. Joining the three columns lets one comparison notice
    // a change to any of them, whichever route the case used.
    EXPECT_EQ(Count("SELECT CONCAT(username, first_name, last_name) FROM user_tables WHERE id = " +
                    SqlQuote(a.id)),
              a.username + "AdaLovelace");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE chat_table_id = " + SqlQuote(group)),
              messages_before);
    // CHAR_LENGTH counts characters. The accepted name of 128 emoji is 512 bytes long and already
    // stored when the last refused case runs, so a count in bytes would fail here.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_tables WHERE CHAR_LENGTH(name) > 128"), "0");
  }
}

// The limits bind what comes in, not what is read out. The row is written by SQL because the
// service refuses a first name of more than 64 characters.
TEST_F(DataSoundnessTest, RowsStoredLongerThanTheLimitsAreStillServed) {
  Account a = SeedAccount("old");
  ASSERT_EQ(Db().Exec("UPDATE user_tables SET first_name = REPEAT('x', 100) WHERE id = " +
                      SqlQuote(a.id)),
            "");
  Response info = Call("POST", "/user/info", "", a.token);
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"first_name\":\"" + Repeat("x", 100) + "\""), std::string::npos);
}

TEST_F(DataSoundnessTest, HistoryPages) {
  Account a = SeedAccount("pg");
  std::string chat =
      Unquote(Call("POST", "/chat/group", GroupBody("pages", {a.username}), a.token).body);
  for (int i = 1; i <= 7; ++i) {
    ASSERT_EQ(
        Call("POST", "/send/message",
             R"({"chatID":")" + chat + R"(","content":"m)" + std::to_string(i) + "\"}", a.token)
            .status,
        200);
  }
  std::vector<std::string> ids;
  // The ids are read back, since nothing promises that they start at 1 or have no gaps. In this
  // order ids[0] belongs to m1, so ids[4] is the id of m5.
  for (const auto& row : Db().Query(
           "SELECT id FROM messages WHERE chat_table_id = " + SqlQuote(chat) + " ORDER BY id")) {
    ids.push_back(*row[0]);
  }
  ASSERT_EQ(ids.size(), 7u);
  // The contents of a page, in order.
  auto contents = [&](const std::string& query) {
    Response r = Call("GET", "/chat/" + chat + query, "", a.token);
    EXPECT_EQ(r.status, 200) << query << r.body;
    EXPECT_FALSE(r.chunked) << query;
    std::string out;
    for (std::size_t at = 0; (at = r.body.find("\"Content\":\"", at)) != std::string::npos;) {
      // 11 is the length of the searched text "Content":" with its three quotes and colon, so `at`
      // lands on the value's first character and the next search starts beyond the match.
      at += 11;
      out += r.body.substr(at, r.body.find('"', at) - at) + " ";
    }
    return out;
  };
  // Without a cursor the page holds the newest messages, yet lists them oldest first.
  EXPECT_EQ(contents("?limit=3"), "m5 m6 m7 ");
  // The page before m5 is the three messages nearest to it, not the three oldest, and the cursor's
  // own message is left out.
  EXPECT_EQ(contents("?limit=3&before=" + ids[4]), "m2 m3 m4 ");
  EXPECT_EQ(contents("?after=" + ids[4] + "&limit=3"), "m6 m7 ");
  // With `after` the page grows from the cursor: m3 and m4, not the newest two.
  EXPECT_EQ(contents("?after=" + ids[1] + "&limit=2"), "m3 m4 ");
  EXPECT_EQ(contents("?before=" + ids[2]), "m1 m2 ");
  EXPECT_EQ(contents("?after=" + ids[6]), "");
  // 1000 is the largest limit accepted; 1001 is among the refused values below.
  EXPECT_EQ(contents("?limit=1000"), "m1 m2 m3 m4 m5 m6 m7 ");
  // A page has the whole history's shape.
  Response whole = Call("GET", "/chat/" + chat, "", a.token);
  // Seven is the full count, so both answers hold the same messages. One is streamed in chunks and
  // the other is not, but the bodies must be identical.
  Response all = Call("GET", "/chat/" + chat + "?limit=7", "", a.token);
  EXPECT_TRUE(whole.chunked && whole.complete);
  EXPECT_EQ(whole.body, all.body);
  // Empty, signed and partly numeric values are refused, not read as a default or a prefix. The
  // last one is above the largest unsigned 64-bit number, 18446744073709551615, and must not wrap
  // round or be clamped.
  for (const std::string bad : {"?limit=0", "?limit=1001", "?limit=", "?limit=x", "?before=-1",
                                "?after=1e3", "?limit=5&before=", "?after=99999999999999999999"}) {
    Response r = Call("GET", "/chat/" + chat + bad, "", a.token);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"invalid page"})") << bad;
  }
  // Not a member: refused as before, pages or not.
  Account b = SeedAccount("pgx");
  Response other = Call("GET", "/chat/" + chat + "?limit=3", "", b.token);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "\"failed to get chat messages\"");
}

TEST_F(DataSoundnessTest, OverLongMessageLeavesTheConnectionsSound) {
  Account a = SeedAccount("big");
  std::string chat =
      Unquote(Call("POST", "/chat/group", GroupBody("big", {a.username}), a.token).body);
  for (int i = 0; i < 3; ++i) {
    // 4 << 20 is 4194304 characters, far above the 16383 allowed. A request that needs the
    // database follows each refusal, so a pooled connection spoiled by the big text would show.
    Response r =
        Call("POST", "/send/message",
             R"({"chatID":")" + chat + R"(","content":")" + Repeat("x", 4 << 20) + "\"}", a.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, TooLong("content"));
    Response info = Call("POST", "/user/info", "", a.token);
    EXPECT_EQ(info.status, 200) << info.body;
  }
}

TEST_F(DataSoundnessTest, AnswersCarryNoDatabaseTexts) {
  Account a = SeedAccount("txt"), b = SeedAccount("txt");
  Response add = Call("POST", "/user/contact/nosuchuser", "", a.token);
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, R"({"error":"failed to add contact:user not found"})");
  ASSERT_EQ(Call("POST", "/user/contact/" + b.id, "", a.token).status, 200);
  // An account with a message of its own cannot go: the refusal names no
  // table or constraint.
  Response chat = Call("POST", "/chat/direct", R"({"username":")" + a.username + "\"}", b.token);
  ASSERT_EQ(chat.status, 200) << chat.body;
  const std::string chat_id = chat.body.substr(1, chat.body.size() - 2);
  ASSERT_EQ(
      Call("POST", "/send/message", R"({"chatID":")" + chat_id + R"(","content":"hi"})", b.token)
          .status,
      200);
  Response del = Call("DELETE", "/user/delete", "", b.token);
  EXPECT_EQ(del.status, 409);
  // The database's own messages start with "Error" and a number, as the log check below shows, so
  // this word stands for any of them.
  EXPECT_EQ(del.body.find("Error"), std::string::npos) << del.body;
  EXPECT_EQ(del.body.find("contact_tables"), std::string::npos) << del.body;
  {
    ScopedSql hide(Db(), HideTable("contact_tables"), RestoreTable("contact_tables"));
    // Marks the end of the log before the request, so that an earlier line with the same text
    // cannot satisfy the check.
    std::size_t offset = Server().Err().size();
    Response list = Call("GET", "/user/contact", "", a.token);
    EXPECT_EQ(list.status, 400);
    EXPECT_EQ(list.body, R"({"error":"failed to get contacts:database error"})");
    // The log keeps the database's words.
    EXPECT_TRUE(LoggedSince(Server(), offset, "failed to get contacts:Error 1146"));
  }
}

TEST_F(DataSoundnessTest, OwnIdentifierInAnotherCaseIsNoContact) {
  Account a = SeedAccount("self");
  std::string upper = a.id;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without letters would be unchanged by the loop, and the test would then say nothing
  // about case.
  ASSERT_NE(upper, a.id);
  Response r = Call("POST", "/user/contact/" + upper, "", a.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"error":"failed to check if contact exists: user id  and contact id are the same"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM contact_tables WHERE user_table_id = " + SqlQuote(a.id)),
            "0");
}

}  // namespace
}  // namespace e2e
