// Reading the environment settings: the defaults, each kind of setting
// landing in its field in its unit, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ReadWith clears exactly these names. A setting left out of the list would keep the value the
// calling shell gave it, and a value set by one test would stay in place for the next.
constexpr const char* kAllSettings[] = {
    "TOKEN_KEY",
    "DB_PASSWORD",
    "DB_HOST",
    "DB_PORT",
    "DB_USER",
    "DB_NAME",
    "DB_POOL_SIZE",
    "DB_STATEMENT_TIMEOUT",
    "MAX_BODY_BYTES",
    "HTTP_HEADER_TIMEOUT",
    "HTTP_BODY_TIMEOUT",
    "HTTP_WRITE_TIMEOUT",
    "HTTP_IDLE_TIMEOUT",
    "MAX_CONNECTIONS",
    "MAX_QUEUED_REQUESTS",
    "STREAM_BUFFER_BYTES",
    "PASSWORD_HASH_MEMORY_KIB",
    "PASSWORD_HASH_ITERATIONS",
    "PASSWORD_HASH_CONCURRENCY",
    "PASSWORD_HASH_QUEUE",
    "LOGIN_FAILURES_PER_USER",
    "LOGIN_FAILURES_PER_ADDRESS",
    "EVENT_RETENTION_HOURS",
    "EVENT_POLL_MS",
    "WS_SEND_QUEUE_BYTES",
    "WS_AUTH_TIMEOUT_MS",
    "WS_PING_SECONDS",
    "WS_REPLAY_MAX_EVENTS",
    "WS_REPLAYS_PER_USER",
    "ADMIN_ADDR",
    "DRAIN_DELAY_MS",
    "WEB_ROOT",
};

using Environment = std::vector<std::pair<const char*, const char*>>;

// Reads the settings with exactly `environment` set, TOKEN_KEY included
// unless it names it.
common::Result<Settings> ReadWith(const Environment& environment) {
  // Clearing comes first so that values inherited from the shell can't stand in for the defaults.
  for (const char* name : kAllSettings) unsetenv(name);
  // Without a key every read would be refused. It is set before the loop so that a row naming
  // TOKEN_KEY overwrites it: {"TOKEN_KEY", ""} leaves the variable present but empty.
  setenv("TOKEN_KEY", "k", 1);
  for (const auto& [name, value] : environment) setenv(name, value, 1);
  auto settings = FromEnvironment();
  // The environment belongs to the whole process, so it is emptied again before the next test
  // runs. Since setenv and unsetenv are not synchronised with readers, no other thread may read
  // the environment during this function.
  for (const char* name : kAllSettings) unsetenv(name);
  return settings;
}

TEST(SettingsTest, DefaultsAreTheDocumentedOnes) {
  auto s = ReadWith({});
  // Stops here on a refusal, since the lines below reach into a value that would not exist.
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->token_key, "k");
  EXPECT_EQ(s->database.host, "127.0.0.1");
  EXPECT_EQ(s->database.port, 3306u);
  EXPECT_EQ(s->database.user, "root");
  EXPECT_EQ(s->database.password, "");
  EXPECT_EQ(s->database.database, "messenger");
  EXPECT_EQ(s->database.pool_size, 8u);
  EXPECT_EQ(s->database.statement_timeout_s, 5u);
  // 16 MiB, that is 16 * 1024 * 1024.
  EXPECT_EQ(s->http.max_body_bytes, 16777216u);
  // Durations compare by length and not by unit, so seconds(30) would also equal a field that
  // holds 30000 milliseconds.
  EXPECT_EQ(s->http.header_timeout, seconds(30));
  EXPECT_EQ(s->http.body_timeout, seconds(30));
  EXPECT_EQ(s->http.write_timeout, seconds(30));
  EXPECT_EQ(s->http.idle_timeout, seconds(75));
  EXPECT_EQ(s->http.max_connections, 10000u);
  EXPECT_EQ(s->http.max_queued_requests, 4096u);
  // 64 MiB, four times the largest default body.
  EXPECT_EQ(s->http.stream_buffer_bytes, 67108864u);
  EXPECT_EQ(s->http.drain_delay, milliseconds(0));
  EXPECT_EQ(s->hashing.params.memory_kib, 19456u);
  EXPECT_EQ(s->hashing.params.iterations, 2u);
  // Only a lower bound is pinned, so the default may be whatever number of threads the reader
  // picks, as long as it is not zero.
  EXPECT_GE(s->hashing.threads, 1u);
  EXPECT_EQ(s->hashing.queue, 32u);
  EXPECT_EQ(s->login.per_account, 10u);
  EXPECT_EQ(s->login.per_address, 100u);
  EXPECT_EQ(s->live.retention, hours(72));
  EXPECT_EQ(s->live.poll_interval, milliseconds(25));
  EXPECT_EQ(s->live.connection.max_queue_bytes, 1048576u);
  EXPECT_EQ(s->live.connection.auth_timeout, milliseconds(10000));
  EXPECT_EQ(s->live.connection.ping_interval, seconds(30));
  EXPECT_EQ(s->admin.host, "127.0.0.1");
  EXPECT_EQ(s->admin.port, 9464u);
  EXPECT_EQ(s->web_root, "web");
}

TEST(SettingsTest, EachSettingLandsInItsFieldInItsUnit) {
  // Where the defaults test pins a value, the one given here differs from it, so a setting that is
  // ignored or lands in another field shows up. DB_USER is the exception: it checks that an empty
  // value counts as not set.
  auto s = ReadWith({{"DB_HOST", "db.example"},
                     {"DB_PASSWORD", "pw"},
                     {"DB_PORT", "3307"},
                     {"MAX_BODY_BYTES", "1099511627776"},
                     {"HTTP_IDLE_TIMEOUT", "7"},
                     {"MAX_CONNECTIONS", "12"},
                     {"STREAM_BUFFER_BYTES", "1048576"},
                     {"LOGIN_FAILURES_PER_USER", "0"},
                     {"PASSWORD_HASH_MEMORY_KIB", "65536"},
                     {"PASSWORD_HASH_CONCURRENCY", "3"},
                     {"EVENT_RETENTION_HOURS", "2"},
                     {"WS_SEND_QUEUE_BYTES", "4294967296"},
                     {"WS_PING_SECONDS", "3"},
                     {"WS_REPLAY_MAX_EVENTS", "0"},
                     {"WS_REPLAYS_PER_USER", "5"},
                     {"ADMIN_ADDR", "[::1]:0"},
                     {"DRAIN_DELAY_MS", "1500"},
                     {"DB_USER", ""}});  // empty: the default
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->database.host, "db.example");
  EXPECT_EQ(s->database.password, "pw");
  EXPECT_EQ(s->database.port, 3307u);
  EXPECT_EQ(s->database.user, "root");
  // 1099511627776 is 2^40, the largest value this setting accepts. It doesn't fit in 32 bits, so a
  // narrower type anywhere on the way would change it.
  EXPECT_EQ(s->http.max_body_bytes, std::size_t{1} << 40);
  EXPECT_EQ(s->http.idle_timeout, seconds(7));
  EXPECT_EQ(s->http.max_connections, 12u);
  EXPECT_EQ(s->http.stream_buffer_bytes, 1048576u);
  // Zero is a value of its own here and must not be replaced by the default of 10.
  EXPECT_EQ(s->login.per_account, 0u);
  EXPECT_EQ(s->hashing.params.memory_kib, 65536u);
  EXPECT_EQ(s->hashing.threads, 3u);
  EXPECT_EQ(s->live.retention, hours(2));
  // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold; cut to 32 bits it would
  // become 0.
  EXPECT_EQ(s->live.connection.max_queue_bytes, std::size_t{1} << 32);
  EXPECT_EQ(s->live.connection.ping_interval, seconds(3));
  EXPECT_EQ(s->live.max_replay_events, 0);
  EXPECT_EQ(s->live.replays_per_user, 5u);
  // The brackets only separate the IPv6 address from the port and are not kept in the host.
  EXPECT_EQ(s->admin.host, "::1");
  EXPECT_EQ(s->admin.port, 0u);
  EXPECT_EQ(s->http.drain_delay, milliseconds(1500));
}

// The error is compared as a whole, so changing a range or the wording of a message means changing
// its row too.
struct Refusal {
  Environment environment;
  std::string error;
};

TEST(SettingsTest, RefusesTheFirstBadSettingByName) {
  // Several rows sit one step outside a limit, such as 86401 against 86400 or 19455 against 19456.
  // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1 and pass as a pool size. "1e6" and " 1"
  // show that neither an exponent nor a leading space is taken.
  const std::vector<Refusal> cases = {
      {{{"TOKEN_KEY", ""}}, "TOKEN_KEY is not set; it is required to sign tokens"},
      {{{"DB_PORT", "0"}}, "DB_PORT must be a whole number from 1 to 65535"},
      {{{"DB_PORT", "-1"}}, "DB_PORT must be a whole number from 1 to 65535"},
      {{{"DB_POOL_SIZE", "4294967297"}}, "DB_POOL_SIZE must be a whole number from 1 to 1024"},
      {{{"MAX_BODY_BYTES", "1e6"}},
       "MAX_BODY_BYTES must be a whole number from 1 to 1099511627776"},
      {{{"HTTP_HEADER_TIMEOUT", "86401"}},
       "HTTP_HEADER_TIMEOUT must be a whole number from 1 to 86400"},
      {{{"PASSWORD_HASH_MEMORY_KIB", "19455"}},
       "PASSWORD_HASH_MEMORY_KIB must be a whole number from 19456 to 4194304"},
      {{{"PASSWORD_HASH_ITERATIONS", "1001"}},
       "PASSWORD_HASH_ITERATIONS must be a whole number from 2 to 1000"},
      {{{"WS_REPLAYS_PER_USER", "0"}}, "WS_REPLAYS_PER_USER must be a whole number from 1 to 1024"},
      {{{"STREAM_BUFFER_BYTES", "65535"}},
       "STREAM_BUFFER_BYTES must be a whole number from 65536 to 1099511627776"},
      {{{"WS_SEND_QUEUE_BYTES", "1023"}},
       "WS_SEND_QUEUE_BYTES must be a whole number from 1024 to 4294967296"},
      {{{"DRAIN_DELAY_MS", " 1"}}, "DRAIN_DELAY_MS must be a whole number from 0 to 600000"},
      {{{"ADMIN_ADDR", "9464"}},
       "ADMIN_ADDR must be host:port, e.g. 127.0.0.1:9464 or [::1]:9464, not \"9464\""},
      // Two bad settings: the one read first is named.
      {{{"WS_PING_SECONDS", "0"}, {"DB_STATEMENT_TIMEOUT", "0"}},
       "DB_STATEMENT_TIMEOUT must be a whole number from 1 to 86400"},
      {{{"DRAIN_DELAY_MS", "x"}, {"ADMIN_ADDR", "x"}},
       "ADMIN_ADDR must be host:port, e.g. 127.0.0.1:9464 or [::1]:9464, not \"x\""},
  };
  // The last two rows list the setting that is read later first, so the error must follow the
  // reading order of FromEnvironment and not the order in which the variables were set.
  for (const auto& c : cases) {
    auto s = ReadWith(c.environment);
    // A read that succeeds has no error to compare, so the test ends here in that case.
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace config
