// Stored passwords: Argon2id strings for new passwords, old SHA-1 digests
// and weaker strings replaced at the next login, the hashing queue's bound
// (503) and the failed-login throttle (429).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "auth/digest.hpp"
#include "auth/identifier.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

constexpr auth::PasswordParams kDefaults{19456, 2};

class PasswordsTest : public ServerTest {
 protected:
  static std::string Stored(const std::string& username) {
    return Db().Scalar("SELECT password FROM user_tables WHERE username = " + SqlQuote(username));
  }
  static std::string LoginBody(const std::string& username, const std::string& password) {
    return R"({"username":")" + username + R"(","password":")" + password + R"("})";
  }
  static Response LoginOn(int port, const std::string& username, const std::string& password) {
    return Send(port, MakeRequest("POST", "/login", LoginBody(username, password)));
  }
  // Stores an account whose password column holds `stored` as given.
  static Account AccountStoring(const std::string& prefix, const std::string& password,
                                const std::string& stored) {
    static std::atomic<int> counter{0};
    static auth::IdGenerator ids;
    Account a;
    a.username = prefix + std::to_string(counter++);
    a.password = password;
    a.id = auth::IdText(ids.Next());
    EXPECT_EQ(Db().Exec("INSERT INTO user_tables (id, username, password, gender, email, "
                        "date_of_birth, created_time) VALUES (" +
                        SqlQuote(a.id) + "," + SqlQuote(a.username) + "," + SqlQuote(stored) +
                        ",1,'a@example.com','1990-05-17','2024-01-02 03:04:05')"),
              "");
    return a;
  }
  static std::unique_ptr<ServerProcess> StartServer(std::map<std::string, std::string> env) {
    auto server = std::make_unique<ServerProcess>(Db(), std::move(env));
    EXPECT_TRUE(server->WaitReady()) << server->Err();
    return server;
  }
};

TEST_F(PasswordsTest, RegisterStoresASaltedArgon2idStringWithTheDefaultParameters) {
  Account a = NewAccount("twin");
  Account b = NewAccount("twin");
  const std::string password = "one shared password";
  for (Account* acc : {&a, &b}) {
    Response r = Call("POST", "/change_password",
                      R"({"username":")" + acc->username + R"(","password":")" + password +
                          R"(","confirm_password":")" + password + R"("})",
                      acc->token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string first = Stored(a.username), second = Stored(b.username);
  EXPECT_NE(first, second) << "each string has a salt of its own";
  for (const std::string& stored : {first, second}) {
    EXPECT_TRUE(stored.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << stored;
    EXPECT_TRUE(auth::CheckPassword(password, stored, kDefaults).matches);
  }
  // Registration itself stores the same form.
  const std::string registered = Stored(NewAccount("fresh").username);
  EXPECT_TRUE(registered.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << registered;

  EXPECT_EQ(Call("POST", "/login", LoginBody(a.username, password)).status, 200);
  Response wrong = Call("POST", "/login", LoginBody(a.username, password + "!"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"message":"username or password are incorrect"})");
  EXPECT_EQ(Stored(a.username), first);
}

TEST_F(PasswordsTest, OldDigestLogsInAndIsReplacedByArgon2id) {
  Account a = SeedAccount("legacy");  // stored as the SHA-1 hex digest
  const std::string digest = auth::PasswordDigest(a.password);
  ASSERT_EQ(Stored(a.username), digest);

  Response wrong = Call("POST", "/login", LoginBody(a.username, a.password + "x"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"message":"username or password are incorrect"})");
  EXPECT_EQ(Stored(a.username), digest) << "a wrong password changes nothing";

  Response right = Call("POST", "/login", LoginBody(a.username, a.password));
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(*auth::ValidateToken(Unquote(right.body), auth::TokenKey(kTestTokenKey)), a.id);
  const std::string upgraded = Stored(a.username);
  EXPECT_TRUE(upgraded.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << upgraded;
  EXPECT_TRUE(auth::CheckPassword(a.password, upgraded, kDefaults).matches);

  // The new string logs in, and is left as it is.
  EXPECT_EQ(Call("POST", "/login", LoginBody(a.username, a.password)).status, 200);
  EXPECT_EQ(Stored(a.username), upgraded);
  EXPECT_EQ(Call("POST", "/login", LoginBody(a.username, a.password + "x")).status, 401);
}

TEST_F(PasswordsTest, WeakerStringsAreReplacedAndStrongerOnesKept) {
  const std::string password = "password-of-old";
  Account weak = AccountStoring("weak", password, *auth::HashPassword(password, {8192, 1}));
  const std::string strong_string = *auth::HashPassword(password, {19456, 3});
  Account strong = AccountStoring("strong", password, strong_string);

  ASSERT_EQ(Call("POST", "/login", LoginBody(weak.username, password)).status, 200);
  const std::string replaced = Stored(weak.username);
  EXPECT_TRUE(replaced.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << replaced;
  EXPECT_TRUE(auth::CheckPassword(password, replaced, kDefaults).matches);

  ASSERT_EQ(Call("POST", "/login", LoginBody(strong.username, password)).status, 200);
  EXPECT_EQ(Stored(strong.username), strong_string);
}

TEST_F(PasswordsTest, ReplacementNeverOverwritesAPasswordChangedMeanwhile) {
  // Slow hashing: the replacement of an old digest takes about a second, and
  // the row changes in between.
  auto server = StartServer({{"PASSWORD_HASH_ITERATIONS", "40"}});
  Account a = SeedAccount("raced");
  // Changed meanwhile to a string that verifies the same password and needs
  // no replacement, so the login succeeds whichever comes first.
  const std::string changed = *auth::HashPassword(a.password, {19456, 3});
  auto login = std::async(std::launch::async,
                          [&] { return LoginOn(server->Port(), a.username, a.password); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(Db().Exec("UPDATE user_tables SET password = " + SqlQuote(changed) +
                      " WHERE id = " + SqlQuote(a.id)),
            "");
  EXPECT_EQ(login.get().status, 200);
  EXPECT_EQ(Stored(a.username), changed);
}

TEST_F(PasswordsTest, ConfiguredParametersAreWrittenAndOlderRowsStillLogIn) {
  auto server =
      StartServer({{"PASSWORD_HASH_MEMORY_KIB", "24576"}, {"PASSWORD_HASH_ITERATIONS", "3"}});
  const int port = server->Port();
  Response reg = Send(port, MakeRequest("POST", "/register", RegisterBody("tuned", "tuned-pass")));
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_TRUE(Stored("tuned").starts_with("$argon2id$v=19$m=24576,t=3,p=1$")) << Stored("tuned");

  // A row made under the defaults logs in and is raised to the settings.
  Account older = NewAccount("older");
  ASSERT_EQ(LoginOn(port, older.username, older.password).status, 200);
  EXPECT_TRUE(Stored(older.username).starts_with("$argon2id$v=19$m=24576,t=3,p=1$"));
  // And the first server, under the defaults, still logs it in unchanged.
  const std::string raised = Stored(older.username);
  EXPECT_EQ(Call("POST", "/login", LoginBody(older.username, older.password)).status, 200);
  EXPECT_EQ(Stored(older.username), raised);
}

TEST_F(PasswordsTest, ParametersBelowTheMinimumStopTheStart) {
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"PASSWORD_HASH_MEMORY_KIB", "19455"},
                                                        {"PASSWORD_HASH_ITERATIONS", "1"},
                                                        {"PASSWORD_HASH_CONCURRENCY", "0"}}) {
    auto env = ServerEnv(Db());
    env[name] = value;
    ProcessResult r = RunServer({}, env);
    EXPECT_EQ(r.exit_status, 1) << name;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
}

TEST_F(PasswordsTest, FullHashingQueueAnswers503AtOnceWhileOtherRoutesGoOn) {
  // One slow hashing thread and one waiting place: a handful of logins at
  // once fill the queue.
  auto server = StartServer({{"PASSWORD_HASH_CONCURRENCY", "1"},
                             {"PASSWORD_HASH_QUEUE", "1"},
                             {"PASSWORD_HASH_ITERATIONS", "40"},
                             {"DB_POOL_SIZE", "2"},
                             {"LOGIN_FAILURES_PER_USER", "0"},
                             {"LOGIN_FAILURES_PER_ADDRESS", "0"}});
  const int port = server->Port();
  Account a = NewAccount("flooded");
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::atomic<bool> retry_after_one{true};
  std::vector<std::future<void>> flood;
  for (int i = 0; i < 16; ++i) {
    flood.push_back(std::async(std::launch::async, [&] {
      while (!stop) {
        Response r = LoginOn(port, a.username, a.password);
        if (r.status == 200) {
          ++ok;
        } else if (r.status == 503) {
          ++busy;
          if (r.Header("Retry-After") != "1" || !r.body.empty()) retry_after_one = false;
        } else {
          ++other;
        }
      }
    }));
  }
  // While the queue is full, requests that need no hash are still served
  // by the workers that hashing never takes. The bound is generous: it only
  // tells "answered" from "stuck behind the hashes".
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Response info = Send(port, MakeRequest("POST", "/user/info", "", a.token));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.status, 200);
    EXPECT_LT(took, std::chrono::seconds(3)) << i;
  }
  stop = true;
  for (auto& f : flood) f.get();
  EXPECT_GT(busy.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(retry_after_one.load());
}

TEST_F(PasswordsTest, RepeatedFailuresAnswer429UntilTheMinuteIsOver) {
  auto server =
      StartServer({{"LOGIN_FAILURES_PER_USER", "3"}, {"LOGIN_FAILURES_PER_ADDRESS", "8"}});
  const int port = server->Port();
  Account target = NewAccount("guessed");
  Account bystander = NewAccount("bystander");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LoginOn(port, target.username, "wrong-password").status, 401) << i;
  }
  // The account is closed for the rest of the minute, even to the right
  // password; the database keeps its string.
  const std::string stored = Stored(target.username);
  Response closed = LoginOn(port, target.username, target.password);
  EXPECT_EQ(closed.status, 429);
  const int wait = std::stoi("0" + closed.Header("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(Stored(target.username), stored);
  EXPECT_EQ(LoginOn(port, bystander.username, bystander.password).status, 200);
  // Each server counts on its own: the first one still lets the owner in.
  EXPECT_EQ(Call("POST", "/login", LoginBody(target.username, target.password)).status, 200);

  // Five more failures (unknown usernames count too) make eight from this
  // address: every login from it is refused now.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(LoginOn(port, "nobody-" + std::to_string(i), "password1").status, 400) << i;
  }
  Response address_closed = LoginOn(port, bystander.username, bystander.password);
  EXPECT_EQ(address_closed.status, 429);
  EXPECT_FALSE(address_closed.Header("Retry-After").empty());
}

}  // namespace
}  // namespace e2e
