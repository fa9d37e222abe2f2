/*
 * Builds the Settings from environment variables, starting from the defaults held in the option
 * structs. FromEnvironment passes each variable's name, bounds and target field to one EnvReader,
 * which overwrites the field only when the variable holds an acceptable value. The reader carries
 * a single status: once a setting is refused, Get returns nothing, so later reads leave their
 * fields alone. That makes the order of the calls decide which bad setting is reported, and lets
 * the status be checked once at the end.
 */
#include "config/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "text/decimal.hpp"

namespace config {
namespace {

// Reads settings one after another into their fields. An unset or empty
// setting keeps the field's default. The first refused setting ends the
// reading: later reads do nothing, and Status() names that setting.
class EnvReader {
 public:
  void Text(const char* name, std::string& out) {
    if (auto value = Get(name)) out = std::move(*value);
  }

  // A whole number from `min` to `max`.
  template <class T>
  void Number(const char* name, std::uint64_t min, std::uint64_t max, T& out) {
    // The cast does not check that the value fits, so `max` must not exceed what the field's type
    // can hold.
    if (auto value = Whole(name, min, max)) out = static_cast<T>(*value);
  }

  // A whole number from `min` to `max` of `Unit`s, such as seconds.
  template <class Unit, class Duration>
  void Interval(const char* name, std::uint64_t min, std::uint64_t max, Duration& out) {
    if (auto value = Whole(name, min, max)) {
      // The number is first given its unit and then converted to the field's own duration type, so
      // a field may count in a finer unit than the setting does.
      out = std::chrono::duration_cast<Duration>(Unit(static_cast<typename Unit::rep>(*value)));
    }
  }

  void Address(const char* name, ListenAddress& out) {
    auto value = Get(name);
    if (!value) return;
    auto parsed = ParseListenAddress(*value);
    if (!parsed) {
      // Overwriting the status cannot hide an earlier refusal, because Get returns a value only
      // while the status is still good.
      status_ = std::unexpected(parsed.error());
      return;
    }
    out = std::move(*parsed);
  }

  void Proxies(const char* name, http::TrustedProxies& out) {
    auto value = Get(name);
    if (!value) return;
    auto parsed = http::TrustedProxies::Parse(*value);
    if (!parsed) {
      status_ = std::unexpected(parsed.error());
      return;
    }
    out = std::move(*parsed);
  }

  const common::Status& Status() const { return status_; }

 private:
  std::optional<std::string> Get(const char* name) const {
    // This test is what makes the first refusal final; without it a later bad setting would
    // replace the error.
    if (!status_) return std::nullopt;
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty value cannot be used to clear a
    // default.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }

  std::optional<std::uint64_t> Whole(const char* name, std::uint64_t min, std::uint64_t max) {
    auto text = Get(name);
    if (!text) return std::nullopt;
    auto value = text::ParseDecimal<std::uint64_t>(*text);
    // Text that does not parse and a number out of bounds get the same message, which names the
    // setting and both limits but does not repeat the value. The limits themselves are accepted.
    if (!value || *value < min || *value > max) {
      status_ = common::Fail(std::string(name) + " must be a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max));
      return std::nullopt;
    }
    return value;
  }

  common::Status status_;
};

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// In seconds, 86400; the upper limit of the settings counted in seconds below, apart from the ping
// interval.
constexpr std::uint64_t kDay = 24 * 60 * 60;

}  // namespace

common::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto fail = [&] {
    return common::Fail("ADMIN_ADDR must be host:port, e.g. 127.0.0.1:9464 or [::1]:9464, not \"" +
                        std::string(text) + "\"");
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464", and the brackets are then removed.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail();  // a bare IPv6 address is ambiguous
  }
  // Refuses ":9464" and "[]:9464", whose host is empty, and hosts with stray brackets or spaces.
  // Whether the host is a real IP address is not checked here.
  if (host.empty() || host.find_first_of("[] ") != std::string_view::npos) return fail();
  auto port = text::ParseDecimal<unsigned>(text.substr(colon + 1));
  if (!port || *port > 65535) return fail();
  return ListenAddress{std::string(host), *port};
}

common::Result<Settings> FromEnvironment() {
  Settings s;
  EnvReader env;
  env.Text("TOKEN_KEY", s.token_key);
  // Checked before the other settings are read, so a missing key is reported ahead of a bad
  // number. A key set to an empty text ends here too.
  if (s.token_key.empty()) {
    return common::Fail("TOKEN_KEY is not set; it is required to sign tokens");
  }
  env.Text("DB_HOST", s.database.host);
  env.Text("DB_USER", s.database.user);
  env.Text("DB_PASSWORD", s.database.password);
  env.Text("DB_NAME", s.database.database);
  env.Text("WEB_ROOT", s.web_root);
  env.Number("DB_PORT", 1, 65535, s.database.port);
  env.Number("DB_POOL_SIZE", 1, 1024, s.database.pool_size);
  env.Number("MAX_BODY_BYTES", 1, std::uint64_t{1} << 40, s.http.max_body_bytes);
  env.Number("DB_STATEMENT_TIMEOUT", 1, kDay, s.database.statement_timeout_s);
  env.Interval<seconds>("HTTP_HEADER_TIMEOUT", 1, kDay, s.http.header_timeout);
  env.Interval<seconds>("HTTP_BODY_TIMEOUT", 1, kDay, s.http.body_timeout);
  env.Interval<seconds>("HTTP_WRITE_TIMEOUT", 1, kDay, s.http.write_timeout);
  env.Interval<seconds>("HTTP_IDLE_TIMEOUT", 1, kDay, s.http.idle_timeout);
  env.Number("MAX_CONNECTIONS", 1, 1000000, s.http.max_connections);
  env.Number("MAX_QUEUED_REQUESTS", 1, 1000000, s.http.max_queued_requests);
  env.Number("STREAM_BUFFER_BYTES", 65536, std::uint64_t{1} << 40, s.http.stream_buffer_bytes);
  env.Number("LOGIN_FAILURES_PER_USER", 0, 1000000, s.login.per_account);
  env.Number("LOGIN_FAILURES_PER_ADDRESS", 0, 1000000, s.login.per_address);
  env.Number("REGISTRATIONS_PER_ADDRESS", 0, 1000000, s.registrations_per_address);
  // Below the minimum a stolen table is too cheap to search; above the
  // maximum a stored string would be refused unverified.
  env.Number("PASSWORD_HASH_MEMORY_KIB", auth::kMinPasswordParams.memory_kib,
             auth::kMaxPasswordMemoryKib, s.hashing.params.memory_kib);
  env.Number("PASSWORD_HASH_ITERATIONS", auth::kMinPasswordParams.iterations,
             auth::kMaxPasswordIterations, s.hashing.params.iterations);
  const unsigned cores = std::thread::hardware_concurrency();
  // The default must be in place before the read below, which leaves it alone when the variable is
  // unset. 8 cores give 7 threads; 2, 1, or 0 (the library's answer when it cannot tell) give 1.
  s.hashing.threads = cores > 2 ? cores - 1 : 1;
  env.Number("PASSWORD_HASH_CONCURRENCY", 1, 1024, s.hashing.threads);
  // Zero is within range here, unlike for the thread count, which must be at least 1.
  env.Number("PASSWORD_HASH_QUEUE", 0, 4096, s.hashing.queue);
  env.Interval<hours>("EVENT_RETENTION_HOURS", 1, 87600, s.live.retention);
  env.Interval<milliseconds>("EVENT_POLL_MS", 1, 10000, s.live.poll_interval);
  env.Number("WS_SEND_QUEUE_BYTES", 1024, std::uint64_t{1} << 32,
             s.live.connection.max_queue_bytes);
  env.Interval<milliseconds>("WS_AUTH_TIMEOUT_MS", 1, 600000, s.live.connection.auth_timeout);
  env.Interval<seconds>("WS_PING_SECONDS", 1, 3600, s.live.connection.ping_interval);
  env.Number("WS_REPLAY_MAX_EVENTS", 0, std::uint64_t{1} << 62, s.live.max_replay_events);
  env.Number("WS_REPLAYS_PER_USER", 1, 1024, s.live.replays_per_user);
  env.Address("ADMIN_ADDR", s.admin);
  env.Interval<milliseconds>("DRAIN_DELAY_MS", 0, 600000, s.http.drain_delay);
  env.Proxies("TRUSTED_PROXIES", s.http.trusted_proxies);
  // One check is enough for the whole run of reads above, because the reader keeps its first
  // refusal.
  if (!env.Status()) return std::unexpected(env.Status().error());
  return s;
}

}  // namespace config
