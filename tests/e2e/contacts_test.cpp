// Contact lists over HTTP: add, list and remove one-way links, the refusals
// and their texts, store failures, and simultaneous adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "support/faults.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

// The tests seed accounts, change one owner's links over HTTP and check the outcome in the answer,
// in the owner's list and often by counting rows in contact_tables. Refusals and store failures
// alike are expected as status 400 with an "error" text, so the text is what tells them apart. The
// table-driven tests compare only the start of that text. Faults are confined to an inner block,
// because the checks after it read the very table that was hidden or guarded.
class ContactsTest : public ServerTest {
 protected:
  // The id goes into the path as it stands, so tests can also pass a username or an identifier in
  // capitals. Only the race passes n, to spread its requests through CallEither.
  static Response Add(const Account& owner, const std::string& id, int n = 0) {
    return CallEither(n, "POST", "/user/contact/" + id, "", owner.token);
  }
  static Response Remove(const Account& owner, const std::string& id) {
    return Call("DELETE", "/user/contact/" + id, "", owner.token);
  }
  static Response List(const Account& owner) {
    return Call("GET", "/user/contact", "", owner.token);
  }
  // Returns a count rather than a yes or no, so a link stored twice shows up as 2.
  static int Links(const Account& owner, const Account& contact) {
    return std::stoi(Db().Scalar("SELECT COUNT(*) FROM contact_tables WHERE user_table_id = " +
                                 SqlQuote(owner.id) + " AND contact_id = " + SqlQuote(contact.id)));
  }
  // A seeded account's Contact object as the list shows it.
  static std::string ContactJson(const Account& a, const std::string& id = "") {
    // The id can be overridden because the list shows it as it was given when the link was made,
    // while the other members come from the user's row. The fixed profile values must agree with
    // those SeedAccount stores.
    return R"({"id":")" + (id.empty() ? a.id : id) + R"(","user_name":")" + a.username +
           R"(","first_name":"Ada","last_name":"Lovelace","gender":"Female",)" +
           R"("date_of_birth":"1990-05-17"})";
  }
};

TEST_F(ContactsTest, AddListAndRemoveOneWayLink) {
  Account a = SeedAccount("ca"), b = SeedAccount("cb");

  Response added = Add(a, b.id);
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "\"contact added successfully\"");
  EXPECT_EQ(added.Header("Content-Type"), "application/json; charset=utf-8");

  Response listed = List(a);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"contact":[)" + ContactJson(b) + "]}");
  // One-way: B's list does not change.
  EXPECT_EQ(List(b).body, "{}");

  Response removed = Remove(a, b.id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "\"contact deleted successfully\"");
  // Reads the table itself, so a row that is merely left out of the list would be noticed.
  EXPECT_EQ(Links(a, b), 0);
  EXPECT_EQ(List(a).body, "{}");
}

TEST_F(ContactsTest, ListKeepsLinkOrderAndShowsContactsAsTheyAreNow) {
  Account a = SeedAccount("oa"), b = SeedAccount("ob"), c = SeedAccount("oc"),
          d = SeedAccount("od");
  // Added in the order c, b, d; b is added under its identifier in capitals,
  // which the database takes for the same user.
  std::string b_upper = b.id;
  // The global ::toupper is one plain function, which transform can take without choosing an
  // overload; digits stay as they are.
  std::transform(b_upper.begin(), b_upper.end(), b_upper.begin(), ::toupper);
  ASSERT_EQ(Add(a, c.id).status, 200);
  ASSERT_EQ(Add(a, b_upper).status, 200);
  ASSERT_EQ(Add(a, d.id).status, 200);
  // The reverse direction is a link of its own.
  ASSERT_EQ(Add(b, a.id).status, 200);

  // Changed after the link was made, so the list can show the new values only by reading the
  // user's row at the time of the request.
  ASSERT_EQ(Db().Exec("UPDATE user_tables SET first_name = 'Grace', gender = 2 WHERE id = " +
                      SqlQuote(d.id)),
            "");
  std::string d_now = ContactJson(d);
  // The lengths 3 and 6 are those of "Ada" and "Female", the words being replaced.
  d_now.replace(d_now.find("Ada"), 3, "Grace");
  d_now.replace(d_now.find("Female"), 6, "NonBinary");

  EXPECT_EQ(List(a).body, R"({"contact":[)" + ContactJson(c) + "," + ContactJson(b, b_upper) + "," +
                              d_now + "]}");
  EXPECT_EQ(List(b).body, R"({"contact":[)" + ContactJson(a) + "]}");
  // The capitalised identifier names the existing link.
  EXPECT_EQ(Add(a, b.id).body, R"({"error":"contact already exists"})");
}

// One request that must be refused. The words in id are turned into real identifiers inside the
// loop, since the accounts exist only from then on.
struct Refusal {
  std::string name;
  std::string method;
  std::string id;  // "self", "linked", "unlinked" or a literal identifier
  std::string error_prefix;
  std::string log = "";  // what the log holds after the handler's prefix; default error_prefix
};

TEST_F(ContactsTest, RefusalsAnswer400WithTheStoreText) {
  // Adding and removing oneself share one text because both stop at the same existence check. The
  // unknown name is turned down by the insert: error 1452 is a failed foreign key.
  const std::vector<Refusal> cases = {
      {"add own identifier", "POST", "self",
       "failed to check if contact exists: user id  and contact id are the same"},
      {"remove own identifier", "DELETE", "self",
       "failed to check if contact exists: user id  and contact id are the same"},
      {"add twice", "POST", "linked", "contact already exists"},
      {"add a username in place of an identifier", "POST", "nosuchuser",
       "failed to add contact:user not found",
       // The database's words stay in the log, out of the answer.
       "failed to add contact:Error 1452 (23000): Cannot add or update a child row"},
      {"remove a contact not in the list", "DELETE", "unlinked", "contact for delete not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = SeedAccount("ra"), linked = SeedAccount("rl"), unlinked = SeedAccount("ru");
    ASSERT_EQ(Add(a, linked.id).status, 200);
    // Text that is none of the three words falls through to the end and is used as the identifier
    // itself, as "nosuchuser" is.
    std::string id = c.id == "self"       ? a.id
                     : c.id == "linked"   ? linked.id
                     : c.id == "unlinked" ? unlinked.id
                                          : c.id;
    std::size_t log_start = Server().Err().size();
    Response r = Call(c.method, "/user/contact/" + id, "", a.token);
    EXPECT_EQ(r.status, 400);
    // With start position 0, rfind can match only at the front, so a result of 0 means that the
    // body begins with this text.
    EXPECT_EQ(r.body.rfind(R"({"error":")" + c.error_prefix, 0), 0u) << r.body;
    // Nothing changed: the one existing link stays, nothing else appears.
    EXPECT_EQ(List(a).body, R"({"contact":[)" + ContactJson(linked) + "]}");
    // Counts all links of the owner, so one to itself or to the unknown name would be caught as
    // well.
    EXPECT_EQ(
        Db().Scalar("SELECT COUNT(*) FROM contact_tables WHERE user_table_id = " + SqlQuote(a.id)),
        "1");
    // No space follows the colon: removing oneself logs "failed to delete contact:failed to check
    // if contact exists: " and so on.
    std::string log_prefix =
        c.method == "POST" ? "failed to add contact:" : "failed to delete contact:";
    EXPECT_TRUE(
        LoggedSince(Server(), log_start, log_prefix + (c.log.empty() ? c.error_prefix : c.log)))
        << Server().Err();
  }
}

TEST_F(ContactsTest, FailedInsertLogsTheMissingLinkThenTheInsert) {
  Account a = SeedAccount("la");
  std::size_t log_start = Server().Err().size();
  ASSERT_EQ(Add(a, "nobody").status, 400);
  // Must hold before the positions are compared: a missing "create contact" would give npos, the
  // largest value, and the comparison would pass wrongly.
  ASSERT_TRUE(LoggedSince(Server(), log_start, "create contact"));
  std::string log = Server().Err().substr(log_start);
  // The lookup that finds no link is logged first, then the failed insert. If the lookup's line is
  // missing, its npos makes this fail.
  EXPECT_LT(log.find("record not found"), log.find("create contact")) << log;
}

struct StoreFault {
  std::string name;
  std::string on, off;
  std::string method;  // the request that meets the fault
  std::string error_prefix;
};

TEST_F(ContactsTest, StoreFailuresAnswer400WithTheStoreText) {
  // Hiding the table breaks the first read of a request. The delete case needs a trigger instead,
  // so that the lookup still finds the link and only the DELETE is refused.
  const std::vector<StoreFault> cases = {
      {"existence lookup fails", HideTable("contact_tables"), RestoreTable("contact_tables"),
       "POST", "failed to check if contact exists: failed to find contact:database error"},
      {"listing read fails", HideTable("contact_tables"), RestoreTable("contact_tables"), "GET",
       "failed to get contacts:database error"},
      {"delete statement fails", RefuseTrigger("contact_tables", "DELETE"), kDropRefuseTrigger,
       "DELETE", "failed to delete contact: database error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = SeedAccount("fa"), b = SeedAccount("fb");
    // The link is stored before the fault begins. The POST case adds it again, yet must report the
    // failed lookup and not an existing contact.
    ASSERT_EQ(Add(a, b.id).status, 200);
    Response r;
    {
      // Undone at the end of the block; Links below could not read the table while it is hidden.
      ScopedSql fault(Db(), c.on, c.off);
      r = c.method == "GET" ? List(a) : Call(c.method, "/user/contact/" + b.id, "", a.token);
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind(R"({"error":")" + c.error_prefix, 0), 0u) << r.body;
    EXPECT_EQ(Links(a, b), 1);
  }
}

TEST_F(ContactsTest, ContactWhoseRowIsGoneFailsTheWholeList) {
  Account a = SeedAccount("ga"), b = SeedAccount("gb");
  ASSERT_EQ(Add(a, b.id).status, 200);
  // Only with foreign-key checks off can a link name a missing user.
  ASSERT_EQ(Db().Exec("SET STATEMENT foreign_key_checks = 0 FOR INSERT INTO contact_tables "
                      "(user_table_id, contact_id) VALUES (" +
                      SqlQuote(a.id) + ", 'gone0000000000000000')"),
            "");
  // The link to b is sound, but one contact without a user row is enough to fail the list: no
  // partial result is given.
  Response r = List(a);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"failed to fill contact:failed to read user: record not found"})");
  // Takes the dangling row out again. The checks above are EXPECTs, so this is reached even when
  // one of them fails.
  ASSERT_EQ(Db().Exec("DELETE FROM contact_tables WHERE contact_id = 'gone0000000000000000'"), "");
}

TEST_F(ContactsTest, SimultaneousAddsStoreOneLink) {
  Account a = SeedAccount("sa"), b = SeedAccount("sb");
  SecondPort();
  std::vector<Response> answers = RaceWithSlowInserts(Db(), "contact_tables", kRaceClients,
                                                      [&](int i) { return Add(a, b.id, i); });
  // An answer of another kind raises neither counter. As 1 and kRaceClients - 1 add up to all the
  // requests, the two checks together account for every answer.
  int added = 0, refused = 0;
  for (const auto& r : answers) {
    if (r.status == 200 && r.body == "\"contact added successfully\"") ++added;
    if (r.status == 400 && r.body == R"({"error":"contact already exists"})") ++refused;
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(refused, kRaceClients - 1);
  // Shows that the single success also stands for a single row, which the answers alone could not
  // prove.
  EXPECT_EQ(Links(a, b), 1);
}

}  // namespace
}  // namespace e2e
