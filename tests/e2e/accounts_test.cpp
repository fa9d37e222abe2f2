// The account endpoints over real HTTP against a real database: register,
// login, password change, profile read/update/delete and name edit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "auth/digest.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "support/faults.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

// The order is a contract: tests read these rows by position, with the id at [0], the stored
// password at [4], the date of birth at [7] and the deletion time at [9]. A column added in the
// middle would shift the indexes they use.
constexpr const char* kUserColumns =
    "id, username, first_name, last_name, password, gender, email, date_of_birth, "
    "created_time, deleted_time";

// Adds direct reads of user_tables to ServerTest, so that a test can hold an HTTP answer against
// what is stored, or compare a row taken before a request with one taken after it.
class AccountsTest : public ServerTest {
 protected:
  // An id that matches no row gives an empty Row, which the delete tests check for. The query does
  // not filter on deleted_time, so a row merely marked as deleted would still be found.
  static TestDatabase::Row UserRow(const std::string& id) {
    auto rows = Db().Query(std::string("SELECT ") + kUserColumns +
                           " FROM user_tables WHERE id = " + SqlQuote(id));
    return rows.empty() ? TestDatabase::Row{} : rows[0];
  }
  static std::string Column(const std::string& id, const std::string& column) {
    return Db().Scalar("SELECT " + column + " FROM user_tables WHERE id = " + SqlQuote(id));
  }
  // The database does the comparing, under the column's collation: a stored lockstep is counted
  // when LockStep is asked for, which ANameTakenBetweenTestAndWriteIsAnsweredAsTaken relies on.
  static int RowsNamed(const std::string& username) {
    return std::stoi(
        Db().Scalar("SELECT COUNT(*) FROM user_tables WHERE username = " + SqlQuote(username)));
  }
  // True when `stored` is an Argon2id string under the server's default
  // parameters that verifies `password`.
  static bool HoldsArgon2id(const std::string& stored, const std::string& password) {
    // The cost is read from the stored string and compared as well, so a digest that fits the
    // password at another cost still fails. Testing params first keeps the dereferences away from
    // an empty optional.
    auto params = auth::StoredParams(stored);
    return params && params->memory_kib == 19456 && params->iterations == 2 &&
           auth::CheckPassword(password, stored, *params).matches;
  }
  static Response Login(const std::string& username, const std::string& password) {
    // The values are pasted into the JSON without escaping, so they must hold no quote, backslash
    // or control character. The other body builders below work the same way.
    return Call("POST", "/login",
                R"({"username":")" + username + R"(","password":")" + password + R"("})");
  }
};

// ---- Registration -------------------------------------------------------

TEST_F(AccountsTest, RegisterStoresTheAccountAndAnswersAToken) {
  // New Year's Day: midnight UTC is still the previous day in this zone, so
  // a shifted date would show.
  Response r = Call("POST", "/register",
                    RegisterBody("newcomer", "s3cret-pass", "Non Binary", "1990-01-01"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The answer is a bare JSON string, not an object. The size test comes first because front() and
  // back() need a non-empty body; more than 2 means that something stands between the quotes.
  ASSERT_TRUE(r.body.size() > 2 && r.body.front() == '"' && r.body.back() == '"') << r.body;
  const std::string token = Unquote(r.body);

  auto rows = Db().Query(std::string("SELECT ") + kUserColumns +
                         " FROM user_tables WHERE username = 'newcomer'");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  const std::string id = *row[0];
  // Digits from 0-9a-v carry 5 bits each, but the last may be just 0 or g, the values 0 and 16,
  // and so adds a single bit: 19 * 5 + 1 = 96 bits in all.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-v]{19}[0g]"))) << id;
  EXPECT_EQ(*auth::ValidateToken(token, auth::TokenKey(kTestTokenKey)), id);
  EXPECT_EQ(*row[2], "Ada");
  EXPECT_EQ(*row[3], "Lovelace");
  EXPECT_TRUE(HoldsArgon2id(*row[4], "s3cret-pass")) << *row[4];
  EXPECT_EQ(*row[5], "2");
  EXPECT_EQ(*row[6], "ada@example.com");
  EXPECT_EQ(*row[7], "1990-01-01");
  EXPECT_TRUE(row[8].has_value());
  EXPECT_FALSE(row[9].has_value());

  // The token passes the guard at once, in every form a client may send it.
  for (const std::string& header :
       {token, "\"" + token + "\"", "Bearer " + token, "Bearer \"" + token + "\""}) {
    Response info = Call("POST", "/user/info", "", header);
    EXPECT_EQ(info.status, 200) << header;
    EXPECT_NE(info.body.find(R"("date_of_birth":"1990-01-01")"), std::string::npos) << info.body;
  }
}

// One refused request. The answer is compared with the whole body, so an empty one demands an
// empty body, while the log text need only turn up in the error output written since the request
// began.
struct RegisterRefusal {
  std::string name;
  std::string body;
  int status;
  std::string answer;
  std::string log;  // empty: no line to look for
};

TEST_F(AccountsTest, RegisterRefusalsStoreNothing) {
  const std::string u = "refused";  // every case uses this username
  auto form = [&](const std::string& password, const std::string& gender, const std::string& date) {
    return RegisterBody(u, password, gender, date);
  };
  // Some cases pin finer rules. A short password together with a missing gender reports the gender
  // alone. NonBinary, the spelling /user/info answers with, is refused as input. 1900-02-29 does
  // not exist because 1900 divides by 100 but not by 400. The bodies spelled out in full go wrong
  // in the confirmation (Password1 for password1) or in the e-mail ending (.c).
  const std::vector<RegisterRefusal> cases = {
      {"empty body", "", 400, "", "failed to bind jsonEOF"},
      {"wrong type", R"({"username":5})", 400, "", "failed to bind json"},
      {"short username", RegisterBody("abc", "password1"), 400,
       R"({"error":"failed to validate: username length must be more than 5 characters"})", ""},
      {"gender as info writes it", form("password1", "NonBinary", "1990-01-01"), 400,
       R"({"error":"failed to validate: wrong gender type "})", ""},
      {"first fault only", form("short", "", "1990-01-01"), 400,
       R"({"error":"failed to validate: please fill the gender section"})", ""},
      {"short password", form("short", "male", "1990-01-01"), 400,
       R"({"error":"failed to validate: password is too short"})", ""},
      {"confirmation differs",
       R"({"username":"refused","first_name":"Ada","last_name":"Lov","password":"password1",)"
       R"("confirm_password":"Password1","gender":"male","date_of_birth":"1990-01-01",)"
       R"("email":"a@b.cd"})",
       400, R"({"error":"failed to validate: password does not match"})", ""},
      {"email with one-letter end",
       R"({"username":"refused","first_name":"Ada","last_name":"Lov","password":"password1",)"
       R"("confirm_password":"password1","gender":"male","date_of_birth":"1990-01-01",)"
       R"("email":"a@b.c"})",
       400, R"({"error":"failed to validate: please insert a valid email address"})", ""},
      {"no such day", form("password1", "male", "2000-02-30"), 400,
       R"({"error":"failed to validate: invalid date of birth"})",
       "failed to convert register form to user"},
      {"short date fields", form("password1", "male", "2000-2-3"), 400,
       R"({"error":"failed to validate: invalid date of birth"})",
       "failed to convert register form to user"},
      {"no leap day in 1900", form("password1", "male", "1900-02-29"), 400,
       R"({"error":"failed to validate: invalid date of birth"})",
       "failed to convert register form to user"},
  };
  for (const auto& c : cases) {
    // Taken before the call because several cases expect the same log line: searching from here on
    // keeps an earlier case's line from passing for this one's.
    const std::size_t offset = Server().Err().size();
    Response r = Call("POST", "/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(LoggedSince(Server(), offset, c.log)) << c.name;
    }
    EXPECT_EQ(RowsNamed(u), 0) << c.name;
  }
  EXPECT_EQ(RowsNamed("abc"), 0);
}

// 2000 divides by 400 and is a leap year, so 29 February must be stored unchanged. The two columns
// are read back joined: nOn BiNaRy gives 2 2000-02-29.
TEST_F(AccountsTest, RegisterAcceptsLeapDayAndGenderWordsInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> genders = {
      {"Male", "0"}, {"FEMALE", "1"}, {"nOn BiNaRy", "2"}};
  int n = 0;
  for (const auto& [word, stored] : genders) {
    const std::string name = "leapling" + std::to_string(n++);
    Response r = Call("POST", "/register", RegisterBody(name, "password1", word, "2000-02-29"));
    ASSERT_EQ(r.status, 200) << word << r.body;
    EXPECT_EQ(Db().Scalar("SELECT CONCAT(gender, ' ', date_of_birth) FROM user_tables WHERE "
                          "username = " +
                          SqlQuote(name)),
              stored + " 2000-02-29");
  }
}

// The second request carries another password, so overwriting the first account instead of
// refusing would show as a changed digest even though the row count stayed at 1.
TEST_F(AccountsTest, RegisterRepeatedUsernameKeepsTheFirstAccount) {
  Account first = NewAccount("taken");
  const std::string digest = Column(first.id, "password");
  const std::size_t offset = Server().Err().size();
  Response r = Call("POST", "/register", RegisterBody(first.username, "another-password"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "\"repeated username\"");
  EXPECT_TRUE(LoggedSince(Server(), offset, "repeated userName"));
  EXPECT_EQ(RowsNamed(first.username), 1);
  EXPECT_EQ(Column(first.id, "password"), digest);
}

TEST_F(AccountsTest, SimultaneousRegistrationsOfOneUsernameStoreOne) {
  constexpr int kClients = kRaceClients;
  SecondPort();  // started before the clients line up
  // A slow insert widens the gap between a request's test and its write, so
  // without the lock several requests would surely pass the test.
  ScopedSql slow(Db(), SlowTrigger("user_tables", "INSERT", "0.3"), kDropSlowTrigger);
  std::vector<std::future<Response>> answers;
  std::promise<void> go;
  // The threads wait on copies of one shared_future, so a single set_value releases them together.
  // They need std::launch::async: a deferred call would not run until its get(), and the requests
  // would follow one another.
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [start, i] {
      start.wait();
      return CallEither(i, "POST", "/register",
                        RegisterBody("rushhour", "password-" + std::to_string(i)));
    }));
  }
  go.set_value();
  // Requests that all pass the name test before any is written then wait
  // for a hashing place, and registrations may hold only part of those:
  // the rest are told to come back (503), never given a second account.
  int stored = 0, repeated = 0, busy = 0;
  // An answer that fits none of the three counters is not counted, so the sums below also catch an
  // unexpected status or body.
  for (auto& a : answers) {
    Response r = a.get();
    if (r.status == 200) ++stored;
    if (r.status == 400 && r.body == "\"repeated username\"") ++repeated;
    if (r.status == 503 && r.Header("Retry-After") == "1") ++busy;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(repeated + busy, kClients - 1);
  // If the losers were all merely told to come back, nothing would show that the taken name is
  // recognised, so at least one must get that answer.
  EXPECT_GT(repeated, 0);
  EXPECT_EQ(RowsNamed("rushhour"), 1);
}

// Another process's write of the same name, not yet committed when the
// service tests the name: the service's write waits on the live-username
// key and, once the other commits, answers as for a taken name; a name
// that merely compares equal (letter case, trailing blank) meets on the
// same key, and other names are not held up.
TEST_F(AccountsTest, ANameTakenBetweenTestAndWriteIsAnsweredAsTaken) {
  Account renamer = SeedAccount("renamer");
  // The other transaction inserts the held name and the request sends the asked one. Registration
  // tries a difference in letter case; the profile update, which needs a token, tries a trailing
  // blank.
  struct Case {
    std::string held, asked, target, body, authorization;
  };
  const std::vector<Case> cases = {
      {"lockstep", "LockStep", "/register", RegisterBody("LockStep", "password1"), ""},
      {"lockstep2 ", "lockstep2", "/user/update", R"({"username":"lockstep2"})", renamer.token},
  };
  for (const auto& c : cases) {
    UncommittedWrite other(Db(), "INSERT INTO user_tables (id, username) VALUES (" +
                                     SqlQuote("held" + c.asked) + ", " + SqlQuote(c.held) + ")");
    ASSERT_TRUE(other.Written());
    auto answer = std::async(std::launch::async,
                             [&] { return Call("POST", c.target, c.body, c.authorization); });
    // A timeout is the pass here: after 1.5 seconds the request must still be waiting on the open
    // insert. An answer by then would have been decided without regard to the other write.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << c.asked;
    EXPECT_EQ(Call("POST", "/register", RegisterBody(c.asked + "x", "password1")).status, 200);
    // The commit has to precede get(), which blocks until the request is answered, while the
    // request itself waits for this commit.
    ASSERT_TRUE(other.Commit());
    Response r = answer.get();
    EXPECT_EQ(r.status, 400) << c.asked << r.body;
    EXPECT_EQ(r.body, "\"repeated username\"");
    EXPECT_EQ(RowsNamed(c.asked), 1);
  }
  EXPECT_EQ(Column(renamer.id, "username"), renamer.username);
}

TEST_F(AccountsTest, RegisterStoreFailureAnswers500) {
  // The condition limits the refusal to this username, so the name test passes and the insert
  // itself fails. 1644 is MySQL's code for an error raised by SIGNAL, here with SQLSTATE 45000.
  ScopedSql refuse(Db(), RefuseTrigger("user_tables", "INSERT", "NEW.username = 'doomed'"),
                   kDropRefuseTrigger);
  const std::string log =
      "failed to store new user: failed to create user: Error 1644 (45000): refused by test";
  const std::size_t offset = Server().Err().size();
  Response r = Call("POST", "/register", RegisterBody("doomed", "password1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  EXPECT_TRUE(LoggedSince(Server(), offset, log));
  EXPECT_EQ(RowsNamed("doomed"), 0);
}

TEST_F(AccountsTest, RegisterUsernameTestFailureAnswers500) {
  {
    // With the table hidden, the username test itself fails; 1146 is MySQL's code for a table that
    // does not exist. The inner block ends before RowsNamed runs, because that query needs the
    // table back.
    ScopedSql hide(Db(), HideTable("user_tables"), RestoreTable("user_tables"));
    const std::size_t offset = Server().Err().size();
    Response r = Call("POST", "/register", RegisterBody("unseen", "password1"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal server error"})");
    EXPECT_TRUE(
        LoggedSince(Server(), offset, "failed to get user: failed to read user: Error 1146"));
    EXPECT_TRUE(LoggedSince(Server(), offset,
                            "failed to check for repeated user: failed to read user: Error 1146"));
  }
  EXPECT_EQ(RowsNamed("unseen"), 0);
}

// ---- Login --------------------------------------------------------------

TEST_F(AccountsTest, LoginAnswersATokenForTheStoredUser) {
  Account a = NewAccount("login");
  Response r = Login(a.username, a.password);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(*auth::ValidateToken(Unquote(r.body), auth::TokenKey(kTestTokenKey)), a.id);
}

struct LoginRefusal {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

// Refusals come in two kinds with different texts. Values that are too short or missing and
// unknown usernames get 400; a known username whose password does not match gets 401 and a
// differently worded message. A malformed body gets 400 with an empty answer.
TEST_F(AccountsTest, LoginRefusals) {
  Account a = SeedAccount("loginref");
  // An account whose stored password is the clear text, not its digest.
  ASSERT_EQ(Db().Exec("INSERT INTO user_tables (id, username, password) VALUES "
                      "('cleartext0000000000g', 'cleartext', 'clear-password')"),
            "");
  const std::string refused = R"({"message":"the username or password is incorrect"})";
  auto body = [](const std::string& u, const std::string& p) {
    return R"({"username":")" + u + R"(","password":")" + p + R"("})";
  };
  // The clear-text account is sent exactly the string it has stored, so a plain comparison of the
  // two would let it in; the 401 shows that such a value is not taken for a digest.
  const std::vector<LoginRefusal> cases = {
      {"not JSON", "{", 400, ""},
      {"2-byte username", body("ab", a.password), 400, refused},
      {"7-byte password", body(a.username, "1234567"), 400, refused},
      {"no password", R"({"username":"abc"})", 400, refused},
      {"unknown username", body("nobody-here", "password1"), 400, refused},
      {"wrong password", body(a.username, a.password + "x"), 401,
       R"({"message":"username or password are incorrect"})"},
      {"password differs in case", body(a.username, "PASSWORD-" + a.username), 401,
       R"({"message":"username or password are incorrect"})"},
      {"stored clear text never matches", body("cleartext", "clear-password"), 401,
       R"({"message":"username or password are incorrect"})"},
  };
  const std::size_t offset = Server().Err().size();
  for (const auto& c : cases) {
    Response r = Call("POST", "/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_TRUE(LoggedSince(Server(), offset, "error binding JSON:"));
}

// ---- Password change ----------------------------------------------------

std::string PasswordBody(const std::string& username, const std::string& password,
                         const std::string& confirmation) {
  return R"({"username":")" + username + R"(","password":")" + password +
         R"(","confirm_password":")" + confirmation + R"("})";
}

TEST_F(AccountsTest, ChangePasswordReplacesOnlyTheDigest) {
  Account a = SeedAccount("changer");
  auto before = UserRow(a.id);
  Response r = Call("POST", "/change_password",
                    PasswordBody(a.username, "new-password", "new-password"), a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"password change successfully"})");
  auto after = UserRow(a.id);
  EXPECT_TRUE(HoldsArgon2id(*after[4], "new-password")) << *after[4];
  // The digest was checked above. Putting the old one back lets a single comparison prove that no
  // other column of kUserColumns changed.
  after[4] = before[4];
  EXPECT_EQ(after, before);
  EXPECT_EQ(Login(a.username, "new-password").status, 200);
  EXPECT_EQ(Login(a.username, a.password).status, 401);
}

// The name-edit and profile-update refusals below use this type too, so a change to its members
// touches their tables as well.
struct PasswordRefusal {
  std::string name;
  std::string body;
  int status;
  std::string answer;
  std::string log;
};

// The token belongs to the first account in every case; the body varies. Both accounts are checked
// after each case, so a write that reached the account named in the body instead of the token's
// would show.
TEST_F(AccountsTest, ChangePasswordRefusalsKeepTheDigest) {
  Account a = SeedAccount("pwowner");
  Account other = SeedAccount("pwother");
  const std::string wrong_user = R"({"error":"the username is incorrect"})";
  // The second case has two faults, a short username and differing passwords, and the username is
  // the one reported. Two empty passwords agree with each other and are answered with success, yet
  // the stored digest must stay as it was.
  const std::vector<PasswordRefusal> cases = {
      {"not JSON", "[", 400, "", "error binding JSON:"},
      {"2-byte username beats mismatch", PasswordBody("ab", "password1", "password2"), 400,
       wrong_user, ""},
      {"differ in case", PasswordBody(a.username, "password1", "PASSWORD1"), 400,
       R"({"error":"password does not match"})", ""},
      {"too short", PasswordBody(a.username, "short", "short"), 400,
       R"({"error":"password is too short"})", ""},
      {"unknown username", PasswordBody("nobody-here", "password1", "password1"), 400, "",
       "error getting user from database:failed to read user: record not found"},
      {"another's account", PasswordBody(other.username, "password1", "password1"), 400, wrong_user,
       ""},
      {"both empty changes nothing", PasswordBody(a.username, "", ""), 200,
       R"({"message":"password change successfully"})", ""},
  };
  for (const auto& c : cases) {
    const std::size_t offset = Server().Err().size();
    Response r = Call("POST", "/change_password", c.body, a.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(LoggedSince(Server(), offset, c.log)) << c.name;
    }
    // Seeded accounts hold the SHA-1 hex digest of their password. Comparing the exact string also
    // catches a request that rehashed the same password in another format.
    EXPECT_EQ(Column(a.id, "password"), auth::Sha1Hex(a.password)) << c.name;
    EXPECT_EQ(Column(other.id, "password"), auth::Sha1Hex(other.password)) << c.name;
  }
  EXPECT_EQ(Login(a.username, a.password).status, 200);
}

// ---- Name edit ----------------------------------------------------------

std::string NamesBody(const std::string& username, const std::string& first,
                      const std::string& last) {
  // The keys are firstname and lastname without an underscore, unlike first_name and last_name in
  // the register and profile update bodies.
  return R"({"username":")" + username + R"(","firstname":")" + first + R"(","lastname":")" + last +
         R"("})";
}

TEST_F(AccountsTest, EditUserReplacesTheGivenNames) {
  Account a = SeedAccount("editor");
  struct Case {
    std::string first, last, want_first, want_last;
  };
  // The cases run on one account and build on each other: the second sends no first name and
  // expects the Grace left by the first, and the third sends neither and expects Grace Brewster
  // from the second. Reordering them would change the expected names.
  const std::vector<Case> cases = {
      {"Grace", "Hopper", "Grace", "Hopper"},
      {"", "Brewster", "Grace", "Brewster"},
      {"", "", "Grace", "Brewster"},
      {"G", "H", "G", "H"},
  };
  for (const auto& c : cases) {
    auto before = UserRow(a.id);
    Response r = Call("POST", "/user/edit", NamesBody(a.username, c.first, c.last), a.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"firstname and lastname edited successfully"})");
    auto after = UserRow(a.id);
    EXPECT_EQ(*after[2], c.want_first);
    EXPECT_EQ(*after[3], c.want_last);
    after[2] = before[2];
    after[3] = before[3];
    EXPECT_EQ(after, before) << "only the names change";
  }
}

TEST_F(AccountsTest, EditUserRefusalsChangeNothing) {
  Account a = SeedAccount("edowner");
  Account other = SeedAccount("edother");
  const std::string wrong_user = R"({"error":"the username is incorrect"})";
  const std::vector<PasswordRefusal> cases = {
      {"not JSON", "nope", 400, "", "error binding JSON:"},
      {"2-byte username", NamesBody("ab", "New", "Name"), 400, wrong_user, ""},
      {"unknown username", NamesBody("nobody-here", "New", "Name"), 400, "",
       "error getting username from database:failed to read user: record not found"},
      {"another's account", NamesBody(other.username, "New", "Name"), 400, wrong_user, ""},
  };
  // One snapshot of both rows serves the whole loop, since none of the cases may change anything.
  auto mine = UserRow(a.id);
  auto theirs = UserRow(other.id);
  for (const auto& c : cases) {
    const std::size_t offset = Server().Err().size();
    Response r = Call("POST", "/user/edit", c.body, a.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(LoggedSince(Server(), offset, c.log)) << c.name;
    }
    EXPECT_EQ(UserRow(a.id), mine) << c.name;
    EXPECT_EQ(UserRow(other.id), theirs) << c.name;
  }
}

// ---- Writes the database refuses ----------------------------------------

TEST_F(AccountsTest, RefusedWritesAnswer400AndSetOnlyTheChangedMembers) {
  Account a = SeedAccount("refusedwrite");
  // The trigger matches this account's id alone. The requests are valid, so they get as far as the
  // UPDATE and fail there, and the text of the statement can still be found in the trace.
  ScopedSql refuse(Db(), RefuseTrigger("user_tables", "UPDATE", "OLD.id = " + SqlQuote(a.id)),
                   kDropRefuseTrigger);
  struct Case {
    std::string target, body, set_clause;
  };
  // The statement trace shows what each write sets: nothing but the
  // members the request changes, so concurrent changes of others survive.
  const std::vector<Case> cases = {
      {"/change_password", PasswordBody(a.username, "password9", "password9"),
       "SET `password`='***' WHERE"},
      {"/user/edit", NamesBody(a.username, "Grace", "Hopper"),
       "SET `first_name`='Grace',`last_name`='Hopper' WHERE"},
      {"/user/update", R"({"last_name":"Byron"})", "SET `last_name`='Byron',`date_of_birth`="},
  };
  const std::string log =
      "error updating user:failed to Update user: Error 1644 (45000): refused by test";
  auto row = UserRow(a.id);
  for (const auto& c : cases) {
    const std::size_t offset = Server().Err().size();
    Response r = Call("POST", c.target, c.body, a.token);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_TRUE(LoggedSince(Server(), offset, log)) << c.target;
    // This searches the whole output and not just what came since the request, so the three
    // clauses have to differ from one another.
    EXPECT_NE(Server().Out().find(c.set_clause), std::string::npos) << c.target;
    EXPECT_EQ(UserRow(a.id), row) << c.target;
  }
}

// ---- Profile read -------------------------------------------------------

TEST_F(AccountsTest, ReadUserAnswersTheStoredForm) {
  Account a = SeedAccount("reader");
  Response r = Call("POST", "/user/info", R"({"ignored":true})", a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // Comparing the full text also fixes the order of the members, the presence of both password
  // members as empty strings, and Female as the word for the stored code 1.
  EXPECT_EQ(r.body, R"({"username":")" + a.username +
                        R"(","first_name":"Ada","last_name":"Lovelace","password":"",)"
                        R"("confirm_password":"","gender":"Female","date_of_birth":"1990-05-17",)"
                        R"("email":"ada@example.com"})");
  // The identifier alone on a log line.
  EXPECT_TRUE(std::regex_search(
      Server().Err(), std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + a.id + "\n")));
}

// ---- Profile update -----------------------------------------------------

TEST_F(AccountsTest, UpdateWithEmptyBodyKeepsEveryMember) {
  // An absent member keeps its stored value. The row comparison covers the password column too, so
  // an update that hashed the missing password as an empty one would fail here.
  Account a = SeedAccount("keeper");
  auto before = UserRow(a.id);
  Response r = Call("POST", "/user/update", "{}", a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"user updated successfully"})");
  EXPECT_EQ(UserRow(a.id), before);
  EXPECT_EQ(Login(a.username, a.password).status, 200);
}

// Sends new names, password and gender together with a date of birth and an e-mail address; the
// last two are accepted with 200 but not stored. Columns are checked one by one because five of
// the ten change.
TEST_F(AccountsTest, UpdateChangesNamesPasswordGenderButNotDateOrEmail) {
  Account a = SeedAccount("changeling");
  auto before = UserRow(a.id);
  const std::string new_name = a.username + "-x";
  Response r = Call("POST", "/user/update",
                    R"({"username":")" + new_name +
                        R"(","first_name":"Grace","last_name":"Hopper","password":"new-password",)"
                        R"("gender":"non binary","date_of_birth":"2001-01-01",)"
                        R"("email":"grace@example.com"})",
                    a.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"user updated successfully"})");
  auto after = UserRow(a.id);
  EXPECT_EQ(*after[1], new_name);
  EXPECT_EQ(*after[2], "Grace");
  EXPECT_EQ(*after[3], "Hopper");
  EXPECT_TRUE(HoldsArgon2id(*after[4], "new-password")) << *after[4];
  EXPECT_EQ(*after[5], "2");
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[6], before[6]) << "e-mail";
  EXPECT_EQ(*after[7], "1990-05-17") << "the stored day is kept";
  EXPECT_EQ(after[8], before[8]) << "creation time";
  EXPECT_EQ(Login(new_name, "new-password").status, 200);

  // The record line on standard output: a fresh identifier, no password,
  // RFC 3339 times and the unset deletion time.
  ASSERT_TRUE(Server().WaitForOut(" " + new_name + " Grace Hopper  2 "));
  // The match results point into this string, so it must be a named copy that outlives their use,
  // not a temporary.
  const std::string out = Server().Out();
  std::smatch m;
  // The two blanks after Hopper are where an empty password is printed. The line shows the e-mail
  // address from the request, although the stored one is kept, and the stored date of birth, not
  // the one sent. The creation time may end in -03:30 or -02:30, the zone's offsets without and
  // with daylight saving time.
  ASSERT_TRUE(
      std::regex_search(out, m,
                        std::regex("\\{([0-9a-v]{19}[0g]) " + new_name +
                                   " Grace Hopper  2 grace@example\\.com 1990-05-17T00:00:00Z "
                                   "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?-0[23]:30 "
                                   "\\{0001-01-01T00:00:00Z false\\}\\}\n")))
      << out;
  EXPECT_NE(m[1].str(), a.id);
}

TEST_F(AccountsTest, UpdateGenderWords) {
  Account a = SeedAccount("gendered");  // stored as Female (1)
  struct Case {
    std::string word, stored;
  };
  // The cases run in order on one account, and an empty or unknown word keeps the code left by the
  // case before. From the seed on, the stored codes are 1, 1, 2, 2, 2, 0, 0, 1, 0. The empty word
  // is tried after both 2 and 0, so a fixed default could not pass.
  const std::vector<Case> cases = {
      {"NonBinary", "1"},  // the word info answers with is not an input word
      {"non binary", "2"}, {"", "2"},       {"unknown", "2"}, {"MALE", "0"},
      {"", "0"},           {"Female", "1"}, {"male", "0"},
  };
  for (const auto& c : cases) {
    Response r = Call("POST", "/user/update", R"({"gender":")" + c.word + R"("})", a.token);
    // An unknown word is no error here, whereas registration answers 400 for it.
    EXPECT_EQ(r.status, 200) << c.word;
    EXPECT_EQ(Column(a.id, "gender"), c.stored) << c.word;
  }
}

TEST_F(AccountsTest, UpdateRefusalsChangeNothing) {
  Account a = SeedAccount("upowner");
  Account other = SeedAccount("upother");
  // Three of the cases pair the bad value with first_name Changed, so a request that wrote its
  // good members before refusing the bad one would alter the row.
  const std::vector<PasswordRefusal> cases = {
      {"not JSON", "{\"username\":", 400, "", "error binding JSON:"},
      {"short username", R"({"username":"abc","first_name":"Changed"})", 400,
       R"({"error":"failed to validate: username length must be more than 5 characters"})", ""},
      {"short password", R"({"password":"1234567","first_name":"Changed"})", 400,
       R"({"error":"failed to validate: password is too short"})", ""},
      {"another's username", R"({"username":")" + other.username + R"(","first_name":"Changed"})",
       400, "\"repeated username\"", ""},
  };
  auto row = UserRow(a.id);
  for (const auto& c : cases) {
    const std::size_t offset = Server().Err().size();
    // Standard output carries the record line and the traced writes, so an unchanged size shows
    // that a refused request got to neither.
    const std::size_t out_before = Server().Out().size();
    Response r = Call("POST", "/user/update", c.body, a.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(LoggedSince(Server(), offset, c.log)) << c.name;
    }
    EXPECT_EQ(UserRow(a.id), row) << c.name;
    EXPECT_EQ(Server().Out().size(), out_before) << c.name << ": nothing printed";
  }
  EXPECT_EQ(RowsNamed(other.username), 1);
  // Keeping one's own username is no repetition.
  Response own = Call("POST", "/user/update", R"({"username":")" + a.username + R"("})", a.token);
  EXPECT_EQ(own.status, 200);
}

// ---- Delete -------------------------------------------------------------

TEST_F(AccountsTest, DeleteRemovesTheAccount) {
  Account a = SeedAccount("leaver");
  Response r = Call("DELETE", "/user/delete", "", a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"user deleted successfully"})");
  EXPECT_TRUE(UserRow(a.id).empty());
  // The same token is sent again: it still names the account, but with the account gone it is
  // refused.
  EXPECT_EQ(Call("DELETE", "/user/delete", "", a.token).status, 403);
}

// Sets up the ways in which other rows can refer to an account, then deletes it over HTTP. Contact
// links in either direction and chat memberships go with the account; a message it sent blocks the
// whole deletion with 409.
TEST_F(AccountsTest, DeleteTakesWhatOthersMadeAlongButNotTheAccountsMessages) {
  Account stranger = SeedAccount("stranger");
  const std::string chat = "'" + std::string(40, 'c') + "'";
  const std::string quiet = "'" + std::string(40, 'q') + "'";
  ASSERT_EQ(Db().Exec("INSERT INTO chat_tables (id, name, type) VALUES (" + chat + ", 'c', 1), (" +
                      quiet + ", 'q', 1)"),
            "");
  struct Case {
    std::string name;
    std::vector<std::string> setup;  // {id} stands for the account to delete
    int status;
  };
  const std::string member = "INSERT INTO chat_members (user_table_id, chat_table_id) VALUES ";
  // In the last case the account is in two chats but wrote in one. Its membership in the quiet
  // chat has no message behind it, so that is a row a half-done deletion could remove before
  // failing.
  const std::vector<Case> cases = {
      {"owns a contact",
       {"INSERT INTO contact_tables (user_table_id, contact_id) VALUES ({id}, '" + stranger.id +
        "')"},
       200},
      {"is a stranger's contact",
       {"INSERT INTO contact_tables (user_table_id, contact_id) VALUES ('" + stranger.id +
        "', {id})"},
       200},
      {"put in a chat by a stranger",
       {member + "({id}, " + chat + "), ('" + stranger.id + "', " + chat + ")"},
       200},
      {"sent a message",
       {"INSERT INTO contact_tables (user_table_id, contact_id) VALUES ('" + stranger.id +
            "', {id})",
        member + "({id}, " + chat + "), ({id}, " + quiet + ")",
        "INSERT INTO messages (user_table_id, chat_table_id, content) VALUES ({id}, " + chat +
            ", 'hi')"},
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = SeedAccount("referer");
    for (std::string sql : c.setup) {
      // A copy of the statement is edited, not the case itself. The search starts over after each
      // replacement and ends because a quoted id contains no {id}. SqlQuote adds the quotes, so
      // the templates write the placeholder bare.
      for (auto at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}")) {
        sql.replace(at, 4, SqlQuote(a.id));
      }
      ASSERT_EQ(Db().Exec(sql), "") << sql;
    }
    const std::string q = SqlQuote(a.id);
    // Counts this account's contact links in both directions plus its memberships. For the account
    // that sent a message that is 1 + 2 = 3, and the same 3 must remain after the refusal.
    const std::string rows =
        "SELECT (SELECT COUNT(*) FROM contact_tables WHERE user_table_id = " + q +
        " OR contact_id = " + q +
        ") + (SELECT COUNT(*) FROM chat_members WHERE user_table_id = " + q + ")";
    const std::string rows_before = Db().Scalar(rows);
    const std::size_t offset = Server().Err().size();
    Response r = Call("DELETE", "/user/delete", "", a.token);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"message":"user deleted successfully"})");
      EXPECT_TRUE(UserRow(a.id).empty());
      EXPECT_EQ(Db().Scalar(rows), "0");
      continue;
    }
    // The database's words (which name the schema) stay in the log, and
    // nothing is taken: not even the links and the membership without a
    // message.
    EXPECT_EQ(r.body,
              R"({"message":"failed to delete user: contacts, chat memberships or messages still )"
              R"(refer to the account"})");
    // 1451 is MySQL's code for a row that cannot be deleted because a foreign key still refers to
    // it.
    EXPECT_TRUE(
        LoggedSince(Server(), offset, "failed to delete user:failed to delete user: Error 1451"));
    EXPECT_FALSE(UserRow(a.id).empty());
    EXPECT_EQ(Db().Scalar(rows), rows_before);
  }
  // The stranger's own membership stays.
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM chat_members WHERE user_table_id = " +
                        SqlQuote(stranger.id)),
            "1");
}

// The counterpart to the 409 above: a deletion that fails for another reason than remaining
// references, here 1644 from the trigger, is answered with 500 and a fixed text, and the row
// stays.
TEST_F(AccountsTest, DeleteFailureAnswers500AndKeepsTheAccount) {
  Account a = SeedAccount("stuck");
  ScopedSql refuse(Db(), RefuseTrigger("user_tables", "DELETE", "OLD.id = " + SqlQuote(a.id)),
                   kDropRefuseTrigger);
  const std::string log =
      "failed to delete user:failed to delete user: Error 1644 (45000): refused by test";
  const std::size_t offset = Server().Err().size();
  Response r = Call("DELETE", "/user/delete", "", a.token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  EXPECT_TRUE(LoggedSince(Server(), offset, log));
  EXPECT_FALSE(UserRow(a.id).empty());
}

}  // namespace
}  // namespace e2e
