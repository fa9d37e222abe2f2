// Stored passwords: Argon2id strings for new passwords, old SHA-1 digests
// and weaker strings replaced at the next login, the hashing queue's bound
// (503) and the failed-login throttle (429).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

TEST_F(PasswordsTest, FullHashingQueueAnswersLogins503AfterAPauseWhileOtherRoutesGoOn) {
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
  // A login turned away is answered only after the pause, never sooner.
  std::atomic<bool> paused{true};
  std::vector<std::future<void>> flood;
  for (int i = 0; i < 16; ++i) {
    flood.push_back(std::async(std::launch::async, [&] {
      while (!stop) {
        const auto start = std::chrono::steady_clock::now();
        Response r = LoginOn(port, a.username, a.password);
        const auto took = std::chrono::steady_clock::now() - start;
        if (r.status == 200) {
          ++ok;
        } else if (r.status == 503) {
          ++busy;
          if (r.Header("Retry-After") != "1" || !r.body.empty()) retry_after_one = false;
          if (took < std::chrono::milliseconds(250)) paused = false;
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
  EXPECT_TRUE(paused.load());
}

TEST_F(PasswordsTest, RepeatedFailuresAnswer429ToTheFailingAddressUntilTheMinuteIsOver) {
  auto server =
      StartServer({{"LOGIN_FAILURES_PER_USER", "3"}, {"LOGIN_FAILURES_PER_ADDRESS", "8"}});
  const int port = server->Port();
  Account target = NewAccount("guessed");
  Account bystander = NewAccount("bystander");
  auto login_from = [&](const std::string& source, const Account& a, const std::string& password) {
    return SendFrom(source, port, MakeRequest("POST", "/login", LoginBody(a.username, password)));
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(login_from("127.0.0.2", target, "wrong-password").status, 401) << i;
  }
  // The account is closed to this address for the rest of the minute, even
  // to the right password; the database keeps its string.
  const std::string stored = Stored(target.username);
  const auto start = std::chrono::steady_clock::now();
  Response closed = login_from("127.0.0.2", target, target.password);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(closed.status, 429);
  const int wait = std::stoi("0" + closed.Header("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(Stored(target.username), stored);
  EXPECT_EQ(login_from("127.0.0.2", bystander, bystander.password).status, 200);
  // From another address the owner gets in (slowed down, not refused).
  EXPECT_EQ(login_from("127.0.0.3", target, target.password).status, 200);

  // Five more failures (unknown usernames count too) make eight from this
  // address: every login from it is refused now, and from no other.
  for (int i = 0; i < 5; ++i) {
    Account nobody{"nobody-" + std::to_string(i), "", "", ""};
    EXPECT_EQ(login_from("127.0.0.2", nobody, "password1").status, 400) << i;
  }
  Response address_closed = login_from("127.0.0.2", bystander, bystander.password);
  EXPECT_EQ(address_closed.status, 429);
  EXPECT_FALSE(address_closed.Header("Retry-After").empty());
  EXPECT_EQ(login_from("127.0.0.3", bystander, bystander.password).status, 200);
}

// A PROXY protocol v2 header for TCP over IPv4 from `source` to 10.0.0.1:80.
std::string ProxyHeaderFrom(const std::string& source) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(std::sscanf(source.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C", 16);
  for (unsigned byte : {a, b, c, d, 10u, 0u, 0u, 1u, 0x30u, 0x39u, 0u, 80u}) {
    h += static_cast<char>(byte);
  }
  return h;
}

// One client of the server as the test plays it: from a loopback address
// of its own, or from 127.0.0.1 (a trusted proxy) forwarding for an address
// by X-Forwarded-For or by a PROXY header.
struct Client {
  std::string source;         // loopback address to connect from
  std::string forwarded_for;  // sent as X-Forwarded-For when set
  std::string proxied;        // sent as a PROXY header's source when set

  Response Login(int port, const std::string& body) const {
    Request q = MakeRequest("POST", "/login", body);
    if (!forwarded_for.empty()) q.headers.emplace_back("X-Forwarded-For", forwarded_for);
    Connection c(port, source);
    if (!c.Ok()) return {};
    c.SendRaw((proxied.empty() ? "" : ProxyHeaderFrom(proxied)) + Serialize(q));
    return c.Read();
  }
};

TEST_F(PasswordsTest, AnAttackerOnOneAddressCannotLockOutAUserOnAnother) {
  auto server = StartServer({{"LOGIN_FAILURES_PER_USER", "3"},
                             {"LOGIN_FAILURES_PER_ADDRESS", "5"},
                             {"TRUSTED_PROXIES", "127.0.0.1"}});
  const int port = server->Port();
  struct Case {
    std::string name;
    Client attacker, owner;
  };
  const std::vector<Case> cases = {
      {"loopback addresses", {"127.0.0.2", "", ""}, {"127.0.0.3", "", ""}},
      {"X-Forwarded-For from a trusted proxy",
       {"127.0.0.1", "203.0.113.9, 198.51.100.1", ""},
       {"127.0.0.1", "198.51.100.2", ""}},
      {"PROXY header from a trusted proxy",
       {"127.0.0.1", "", "198.51.100.3"},
       {"127.0.0.1", "", "198.51.100.4"}},
      // Not a trusted proxy: its X-Forwarded-For is not believed, so a new
      // one on every request does not dodge the count.
      {"X-Forwarded-For from anyone else",
       {"127.0.0.4", "198.51.100.5", ""},
       {"127.0.0.5", "198.51.100.5", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account owner = NewAccount("owner");
    // Wrong passwords for the owner, then unknown usernames, until the
    // attacker's address is closed to every login.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.attacker.Login(port, LoginBody(owner.username, "wrong-password")).status, 401);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.attacker.Login(port, LoginBody("nobody-" + std::to_string(i), "x1234567")).status,
                400);
    }
    EXPECT_EQ(c.attacker.Login(port, LoginBody(owner.username, owner.password)).status, 429);
    Response own = c.owner.Login(port, LoginBody(owner.username, owner.password));
    EXPECT_EQ(own.status, 200) << own.body;
  }
  // A PROXY header that is not one closes the connection unanswered.
  Connection bad(port);
  bad.SendRaw(std::string("\r\n\r\n\0\r\nQUIT\n\x13\x11\x00\x0C", 16) + std::string(12, '\0') +
              Serialize(MakeRequest("GET", "/openapi.json")));
  EXPECT_EQ(bad.Read().status, 0);
}

TEST_F(PasswordsTest, LoginSucceedsWithinTwoSecondsWhileFortyThreadsRegister) {
  auto server = StartServer({});
  const int port = server->Port();
  Account a = NewAccount("steady");
  std::atomic<bool> stop{false};
  std::atomic<int> registered{0}, refused{0}, other{0};
  std::vector<std::future<void>> flood;
  for (int t = 0; t < 40; ++t) {
    flood.push_back(std::async(std::launch::async, [&, t] {
      for (int n = 0; !stop; ++n) {
        // Half register names that are taken, half new ones (each hashed).
        const std::string name =
            t % 2 == 0 ? a.username : "flood" + std::to_string(t) + "n" + std::to_string(n);
        Response r = Send(port, MakeRequest("POST", "/register", RegisterBody(name, "password1")));
        if (r.status == 200) {
          ++registered;
        } else if (r.status == 503 || (r.status == 400 && r.body == R"("repeated username")")) {
          ++refused;
        } else {
          ++other;
        }
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Response r = LoginOn(port, a.username, a.password);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << i << r.body;
    EXPECT_LT(took, std::chrono::seconds(2)) << i;
  }
  stop = true;
  for (auto& f : flood) f.get();
  EXPECT_GT(registered.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(PasswordsTest, RegistrationsPerAddressAnswer429PastTheLimit) {
  auto server = StartServer({{"REGISTRATIONS_PER_ADDRESS", "2"}});
  const int port = server->Port();
  auto register_from = [&](const std::string& source, const std::string& name) {
    return SendFrom(source, port,
                    MakeRequest("POST", "/register", RegisterBody(name, "password1")));
  };
  EXPECT_EQ(register_from("127.0.0.2", "limited1").status, 200);
  EXPECT_EQ(register_from("127.0.0.2", "limited2").status, 200);
  Response refused = register_from("127.0.0.2", "limited3");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  const int wait = std::stoi("0" + refused.Header("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM user_tables WHERE username = 'limited3'"), "0");
  // A taken name is answered as ever, and another address is not limited.
  Response taken = register_from("127.0.0.2", "limited1");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, R"("repeated username")");
  EXPECT_EQ(register_from("127.0.0.3", "limited3").status, 200);
}

}  // namespace
}  // namespace e2e
