// Opening direct and group chats and listing them over HTTP: identifiers,
// names and stored rows, the refusals, failed writes that leave nothing
// behind, and simultaneous openings of one direct chat.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include "auth/digest.hpp"
#include "support/faults.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

// The tests seed accounts, send requests with an account's token and compare the answer with the
// rows stored in the database. The helpers build JSON by plain concatenation, and answers are
// mostly compared as whole text, so key order and spacing count. Where a log line is expected, the
// log's size is noted before the request, so text from earlier requests cannot satisfy the check.
// Injected faults live in an inner block that ends before the stored rows are read. Refused and
// failed requests are judged by unchanged counts as well as by their status.
class ChatsTest : public ServerTest {
 protected:
  // The number n goes to CallEither and matters only in the race, which passes the request's
  // index; single requests leave it at 0. The username is put into the JSON unescaped, so it must
  // not contain quotes or backslashes.
  static Response Direct(const Account& from, const std::string& username, int n = 0) {
    return CallEither(n, "POST", "/chat/direct", R"({"username":")" + username + "\"}", from.token);
  }
  // Takes the raw body rather than a name and users, so that the refusal cases can send malformed
  // JSON through it.
  static Response Group(const Account& from, const std::string& body) {
    return Call("POST", "/chat/group", body, from.token);
  }
  // GroupBody("g", {"u1", "u2"}) gives
  // {"chatName":"g","users":[{"username":"u1"},{"username":"u2"}]}; without users the array is
  // empty.
  static std::string GroupBody(const std::string& name, const std::vector<std::string>& users) {
    std::string body = R"({"chatName":")" + name + R"(","users":[)";
    for (std::size_t i = 0; i < users.size(); ++i) {
      body += (i ? "," : "") + std::string(R"({"username":")") + users[i] + "\"}";
    }
    return body + "]}";
  }
  static std::string ChatCount() { return Db().Scalar("SELECT COUNT(*) FROM chat_tables"); }
  // Counts rows in every chat and does not look at left_time, so "0" means the account never got a
  // membership row at all.
  static std::string MembershipCount(const Account& a) {
    return Db().Scalar("SELECT COUNT(*) FROM chat_members WHERE user_table_id = " + SqlQuote(a.id));
  }
  // The member identifiers of a chat, in stored order.
  static std::vector<std::string> Members(const std::string& chat_id) {
    std::vector<std::string> ids;
    for (const auto& row : Db().Query(
             "SELECT user_table_id FROM chat_members WHERE chat_table_id = " + SqlQuote(chat_id) +
             " ORDER BY stored_order")) {
      // A NULL identifier becomes the text "NULL", which then shows up as a plain mismatch in the
      // comparison.
      ids.push_back(row[0].value_or("NULL"));
    }
    return ids;
  }
  static std::string ListEntry(const std::string& id, const std::string& name) {
    return R"({"ChatID":")" + id + R"(","ChatName":")" + name + "\"}";
  }
};

// The quotes belong to the pattern because the answer is a JSON string; inside them must be
// exactly 40 lower-case hex digits, the length of a SHA-1 digest.
bool IsChatId(const std::string& body) {
  return std::regex_match(body, std::regex("^\"[0-9a-f]{40}\"$"));
}

TEST_F(ChatsTest, DirectChatIsFixedByThePairAndListedForBoth) {
  Account a = SeedAccount("da"), b = SeedAccount("db");
  Response r = Direct(a, b.username);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(IsChatId(r.body)) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  std::string id = Unquote(r.body);
  // The smaller identifier goes first, so both sides get the same digest: for "a1" and "b2" it is
  // taken of "a1b2", whoever asks.
  EXPECT_EQ(id, auth::Sha1Hex(std::min(a.id, b.id) + std::max(a.id, b.id)));

  auto chat = Db().Query(
      "SELECT name, type, created_time IS NOT NULL, deleted_time IS NULL FROM chat_tables "
      "WHERE id = " +
      SqlQuote(id));
  ASSERT_EQ(chat.size(), 1u);
  // Unlike the identifier, the name is not sorted: the opener's username comes first. Type "0"
  // marks a direct chat; the group test expects "1".
  EXPECT_EQ(chat[0], (TestDatabase::Row{a.username + b.username, "0", "1", "1"}));
  EXPECT_EQ(Members(id), (std::vector<std::string>{a.id, b.id}));
  // Counts the rows that break the rule, so "0" means that both members have a joining time and
  // neither has left.
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM chat_members WHERE chat_table_id = " + SqlQuote(id) +
                        " AND (joined_time IS NULL OR left_time IS NOT NULL)"),
            "0");

  // Asked again, from either side: the same chat, nothing more stored.
  std::size_t log_start = Server().Err().size();
  EXPECT_EQ(Direct(a, b.username).body, r.body);
  EXPECT_EQ(Direct(b, a.username).body, r.body);
  EXPECT_TRUE(LoggedSince(Server(), log_start, "direct chat already exists: " + id));
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM chat_tables WHERE id = " + SqlQuote(id)), "1");
  EXPECT_EQ(Members(id).size(), 2u);

  // Both members see the stored name, opener first; it is not turned round for the second member.
  std::string list = "[" + ListEntry(id, a.username + b.username) + "]";
  EXPECT_EQ(Call("GET", "/user/chat/list", "", a.token).body, list);
  EXPECT_EQ(Call("GET", "/user/chat/list", "", b.token).body, list);
}

// One row of the refusal tables for direct and group chats. The answer is compared in full, so an
// empty one means that the body must be empty.
struct Refused {
  std::string name;
  std::string body;  // "{self}" and "{other}" stand for usernames
  int status;
  std::string answer;
  std::string log;  // a line the request must log; empty: none checked
};

// Replaces every occurrence: {"username":"{self}"} becomes {"username":"da1"} if self is named
// da1. Each search starts again from the front, so a username must not contain its own
// placeholder, or the loop would not end.
std::string Fill(std::string text, const Account& self, const Account& other) {
  for (auto [key, value] : {std::pair{std::string("{self}"), self.username},
                            std::pair{std::string("{other}"), other.username}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST_F(ChatsTest, DirectChatRefusalsStoreNothing) {
  // A body that cannot be bound is answered with 400 and no text, and the reason is only logged.
  // The other two cases are well-formed requests and do get an error text.
  const std::vector<Refused> cases = {
      {"body not JSON", "{oops", 400, "", "failed to bind json, "},
      {"username not a text", R"({"username":5})", 400, "", "failed to bind json, "},
      {"unknown username", R"({"username":"nosuchuser"})", 400, R"({"error":"user not found"})",
       "failed to create chat, error checking for repeated chat: invalid ID"},
      {"own username", R"({"username":"{self}"})", 400,
       R"({"error":"cannot open a direct chat with yourself"})",
       "failed to create chat, error checking for repeated chat: two ids are the same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accounts are seeded anew for each case, so the membership count checked at the end starts
    // from zero.
    Account a = SeedAccount("dr"), b = SeedAccount("dq");
    std::string chats_before = ChatCount();
    std::size_t log_start = Server().Err().size();
    // Goes past Direct, which would wrap the text in a well-formed body and so could not send the
    // broken ones.
    Response r = Call("POST", "/chat/direct", Fill(c.body, a, b), a.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_TRUE(LoggedSince(Server(), log_start, c.log)) << Server().Err().substr(log_start);
    EXPECT_EQ(ChatCount(), chats_before);
    EXPECT_EQ(MembershipCount(a), "0");
  }
}

TEST_F(ChatsTest, DirectChatWhoseMembershipsFailLeavesNoChatRow) {
  Account a = SeedAccount("dw"), b = SeedAccount("dv");
  // Worked out beforehand, because the failed request answers without an identifier and the row
  // could not be looked up otherwise.
  std::string id = auth::Sha1Hex(std::min(a.id, b.id) + std::max(a.id, b.id));
  std::size_t log_start = Server().Err().size();
  {
    // Refuses every insert into chat_members while the block lasts. The refusal has to be gone
    // before the second attempt below, which must succeed.
    ScopedSql fault(Db(), RefuseTrigger("chat_members", "INSERT"), kDropRefuseTrigger);
    Response r = Direct(a, b.username);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  }
  // The cause is expected in the log alone; the client gets the fixed text checked above.
  EXPECT_TRUE(LoggedSince(Server(), log_start,
                          std::string("failed to create chat, error generating chat member for "
                                      "chat : cannot create chat member: ") +
                              kRefusal));
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM chat_tables WHERE id = " + SqlQuote(id)), "0");
  // Nothing half-written stands in the way of the next attempt.
  Response again = Direct(a, b.username);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Unquote(again.body), id);
  EXPECT_EQ(Members(id), (std::vector<std::string>{a.id, b.id}));
}

TEST_F(ChatsTest, GroupHasTheListedMembersInOrder) {
  Account a = SeedAccount("ga"), b = SeedAccount("gb"), c = SeedAccount("gc");
  // Member keys match without regard to letter case; other members of the
  // user shape are ignored when their types are right.
  std::string body = R"({"chatName":"team )" + a.username + R"(","users":[{"username":")" +
                     a.username + R"("},{"Username":")" + b.username +
                     R"(","Gender":2,"DateOfBirth":"1990-01-01T00:00:00Z",)" +
                     R"("DeletedTime":{"Time":"0001-01-01T00:00:00Z","Valid":false}},)" +
                     R"({"USERNAME":")" + c.username + R"("}]})";
  std::size_t log_start = Server().Err().size();
  Response r = Group(a, body);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(IsChatId(r.body)) << r.body;
  std::string id = Unquote(r.body);
  // The leading space and the newline pin the chat's name to the end of the log line.
  EXPECT_TRUE(LoggedSince(Server(), log_start, " team " + a.username + "\n"));
  auto chat = Db().Query("SELECT name, type, deleted_time IS NULL FROM chat_tables WHERE id = " +
                         SqlQuote(id));
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0], (TestDatabase::Row{"team " + a.username, "1", "1"}));
  EXPECT_EQ(Members(id), (std::vector<std::string>{a.id, b.id, c.id}));

  // An empty name is the usernames joined in the listed order; the same
  // request makes a new group every time.
  std::string unnamed = GroupBody("", {c.username, a.username, b.username});
  std::string first = Unquote(Group(a, unnamed).body);
  std::string second = Unquote(Group(a, unnamed).body);
  // A group's identifier does not follow from its members, unlike that of a direct chat, so equal
  // requests must not meet in one row.
  EXPECT_NE(first, second);
  for (const auto& g : {first, second}) {
    EXPECT_EQ(Db().Scalar("SELECT name FROM chat_tables WHERE id = " + SqlQuote(g)),
              c.username + a.username + b.username);
    // The requester stands second here, so the stored order follows the list and does not put the
    // requester first.
    EXPECT_EQ(Members(g), (std::vector<std::string>{c.id, a.id, b.id}));
  }
}

TEST_F(ChatsTest, ChatListShowsEveryMembershipInCreationOrder) {
  Account a = SeedAccount("la"), b = SeedAccount("lb"), c = SeedAccount("lc");
  // Without memberships the answer is an empty array, not null or an empty object.
  EXPECT_EQ(Call("GET", "/user/chat/list", "", a.token).body, "[]");
  std::string direct = Unquote(Direct(a, b.username).body);
  std::string group = Unquote(Group(a, GroupBody("g", {c.username, a.username})).body);
  // Listing oneself twice still makes one membership, so one list entry.
  std::string twice = Unquote(Group(a, GroupBody("twice", {a.username, a.username})).body);
  EXPECT_EQ(Members(twice), (std::vector<std::string>{a.id}));
  Response r = Call("GET", "/user/chat/list", "", a.token);
  EXPECT_EQ(r.status, 200);
  // Comparing the whole body also proves that the doubled name added no second entry.
  EXPECT_EQ(r.body, "[" + ListEntry(direct, a.username + b.username) + "," + ListEntry(group, "g") +
                        "," + ListEntry(twice, "twice") + "]");
}

TEST_F(ChatsTest, GroupRefusalsStoreNothing) {
  // Missing and empty users are refused just like a list without the requester, since the
  // requester is in none of them. The last case does list the requester, so it gets past that
  // check and fails at looking up the other name.
  const std::vector<Refused> cases = {
      {"body not JSON", "[", 400, "", "failed to bind json, "},
      {"a member's Gender is a text",
       R"({"chatName":"x","users":[{"username":"{self}","Gender":"Male"}]})", 400, "",
       "failed to bind json, "},
      {"requester not listed", R"({"chatName":"x","users":[{"username":"{other}"}]})", 400,
       "\"Invalid token\"", "you're not allowed"},
      {"empty users", R"({"chatName":"x","users":[]})", 400, "\"Invalid token\"",
       "you're not allowed"},
      {"no users", R"({"chatName":"x"})", 400, "\"Invalid token\"", "you're not allowed"},
      {"unknown username listed",
       R"({"chatName":"x","users":[{"username":"{self}"},{"username":"nosuchuser"}]})", 400,
       R"({"error":"user not found"})",
       "failed to read user: failed to read user: record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = SeedAccount("gr"), b = SeedAccount("gq");
    std::string chats_before = ChatCount();
    std::size_t log_start = Server().Err().size();
    Response r = Group(a, Fill(c.body, a, b));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_TRUE(LoggedSince(Server(), log_start, c.log)) << Server().Err().substr(log_start);
    EXPECT_EQ(ChatCount(), chats_before);
    EXPECT_EQ(MembershipCount(a), "0");
    // The other account counts too: in the case where only it is listed, a late refusal could
    // leave it with a row.
    EXPECT_EQ(MembershipCount(b), "0");
  }
}

// The condition on the trigger matches only c, who is listed last, so the rows of a and b would be
// accepted. Their absence afterwards shows that the failure undoes the whole group.
TEST_F(ChatsTest, GroupIsWrittenWhollyOrNotAtAll) {
  Account a = SeedAccount("wa"), b = SeedAccount("wb"), c = SeedAccount("wc");
  std::string chats_before = ChatCount();
  std::size_t log_start = Server().Err().size();
  {
    // The last member's row is refused after the chat row went in.
    ScopedSql fault(
        Db(), RefuseTrigger("chat_members", "INSERT", "NEW.user_table_id = " + SqlQuote(c.id)),
        kDropRefuseTrigger);
    Response r = Group(a, GroupBody("all or none", {a.username, b.username, c.username}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  }
  EXPECT_TRUE(LoggedSince(Server(), log_start,
                          std::string("failed to create chat: error generating chat member for "
                                      "chat : cannot create chat member: ") +
                              kRefusal));
  // A failed group leaves no identifier to look for, so the whole table is counted instead.
  EXPECT_EQ(ChatCount(), chats_before);
  for (const auto& u : {a, b, c}) EXPECT_EQ(MembershipCount(u), "0");
}

TEST_F(ChatsTest, UnreadableMembershipsAnswer500) {
  Account a = SeedAccount("ua");
  std::size_t log_start = Server().Err().size();
  // Declared outside the block so that the answer is checked once the table is back.
  Response r;
  {
    ScopedSql fault(Db(), HideTable("chat_members"), RestoreTable("chat_members"));
    r = Call("GET", "/user/chat/list", "", a.token);
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  // Error 1146 with state 42S02 is the database's report of a table that does not exist.
  EXPECT_TRUE(
      LoggedSince(Server(), log_start,
                  "failed to get users chats: no  chat found for user Error 1146 (42S02): "));
}

// Requests 0 and 1 come from a, 2 and 3 from b, 4 and 5 from a again, so each side passes both
// even and odd numbers to CallEither.
TEST_F(ChatsTest, SimultaneousDirectChatsStoreOneChat) {
  Account a = SeedAccount("sa"), b = SeedAccount("sb");
  SecondPort();
  // Half of the requests come from each side, spread over both servers.
  std::vector<Response> answers = RaceWithSlowInserts(
      Db(), "chat_tables", kRaceClients,
      [&](int i) { return i % 4 < 2 ? Direct(a, b.username, i) : Direct(b, a.username, i); });
  // Equal bodies collapse in the set, so one element left means that every request was given the
  // same identifier.
  std::set<std::string> bodies;
  for (const auto& r : answers) {
    // Losing the race is no error here: a request that finds the chat already made still gets 200.
    EXPECT_EQ(r.status, 200) << r.body;
    bodies.insert(r.body);
  }
  // Stops the test here if the set is not of size one, since dereferencing begin() of an empty set
  // is undefined.
  ASSERT_EQ(bodies.size(), 1u);
  std::string id = Unquote(*bodies.begin());
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM chat_tables WHERE id = " + SqlQuote(id)), "1");
  auto members = Members(id);
  // Either side may have won and been stored first, so the order is evened out before comparing. A
  // duplicate member would still show as a third element.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{std::min(a.id, b.id), std::max(a.id, b.id)}));
}

}  // namespace
}  // namespace e2e
