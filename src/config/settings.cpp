#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

namespace config {
namespace {

std::string Env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::move(fallback);
}

template <class T>
common::Status ReadNumber(const char* name, T min, T max, T& out) {
  std::string text = Env(name);
  if (text.empty()) return {};
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) {
    return common::Fail(std::string(name) + " must be a whole number from " + std::to_string(min) +
                        " to " + std::to_string(max));
  }
  out = value;
  return {};
}

common::Status ReadPasswordSettings(PasswordSettings& p) {
  const unsigned cores = std::thread::hardware_concurrency();
  p.concurrency = cores > 2 ? cores - 1 : 1;
  // Below OWASP's minimum for Argon2id (19 MiB, 2 iterations, 1 lane) a
  // stolen table is too cheap to search.
  if (auto r = ReadNumber<std::uint32_t>("PASSWORD_HASH_MEMORY_KIB", 19456, 4 * 1024 * 1024,
                                         p.memory_kib);
      !r) {
    return r;
  }
  if (auto r = ReadNumber<std::uint32_t>("PASSWORD_HASH_ITERATIONS", 2, 1000, p.iterations); !r) {
    return r;
  }
  if (auto r = ReadNumber<unsigned>("PASSWORD_HASH_CONCURRENCY", 1, 1024, p.concurrency); !r) {
    return r;
  }
  return ReadNumber<std::size_t>("PASSWORD_HASH_QUEUE", 0, 4096, p.queue);
}

common::Status ReadLiveSettings(Settings& s) {
  if (auto r = ReadNumber<unsigned>("EVENT_RETENTION_HOURS", 1, 87600, s.event_retention_hours);
      !r) {
    return r;
  }
  if (auto r = ReadNumber<unsigned>("EVENT_POLL_MS", 1, 10000, s.event_poll_ms); !r) return r;
  if (auto r = ReadNumber<std::size_t>("WS_SEND_QUEUE_BYTES", 1024, std::size_t{1} << 32,
                                       s.ws_send_queue_bytes);
      !r) {
    return r;
  }
  if (auto r = ReadNumber<unsigned>("WS_AUTH_TIMEOUT_MS", 1, 600000, s.ws_auth_timeout_ms); !r) {
    return r;
  }
  return ReadNumber<unsigned>("WS_PING_SECONDS", 1, 3600, s.ws_ping_seconds);
}

}  // namespace

common::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto fail = [&] {
    return common::Fail("ADMIN_ADDR must be host:port, e.g. 127.0.0.1:9464 or [::1]:9464, not \"" +
                        std::string(text) + "\"");
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail();  // a bare IPv6 address is ambiguous
  }
  if (host.empty() || host.find_first_of("[] ") != std::string_view::npos) return fail();
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail();
  }
  return ListenAddress{std::string(host), port};
}

common::Result<Settings> FromEnvironment() {
  Settings s;
  s.token_key = Env("TOKEN_KEY");
  if (s.token_key.empty())
    return common::Fail("TOKEN_KEY is not set; it is required to sign tokens");
  s.database.host = Env("DB_HOST", s.database.host);
  s.database.user = Env("DB_USER", s.database.user);
  s.database.password = Env("DB_PASSWORD");
  s.database.name = Env("DB_NAME", s.database.name);
  s.web_root = Env("WEB_ROOT", s.web_root);
  if (auto r = ReadNumber<unsigned>("DB_PORT", 1, 65535, s.database.port); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ReadNumber<unsigned>("DB_POOL_SIZE", 1, 1024, s.database.pool_size); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ReadNumber<std::size_t>("MAX_BODY_BYTES", 1, std::size_t{1} << 40, s.max_body_bytes);
      !r) {
    return std::unexpected(r.error());
  }
  constexpr unsigned kDay = 24 * 60 * 60;
  struct Limit {
    const char* name;
    unsigned min, max;
    unsigned& out;
  };
  const Limit limits[] = {
      {"DB_STATEMENT_TIMEOUT", 1, kDay, s.database.statement_timeout_s},
      {"HTTP_HEADER_TIMEOUT", 1, kDay, s.http.header_timeout_s},
      {"HTTP_BODY_TIMEOUT", 1, kDay, s.http.body_timeout_s},
      {"HTTP_WRITE_TIMEOUT", 1, kDay, s.http.write_timeout_s},
      {"HTTP_IDLE_TIMEOUT", 1, kDay, s.http.idle_timeout_s},
      {"MAX_CONNECTIONS", 1, 1000000, s.http.max_connections},
      {"MAX_QUEUED_REQUESTS", 1, 1000000, s.http.max_queued_requests},
      {"LOGIN_FAILURES_PER_USER", 0, 1000000, s.login.per_user},
      {"LOGIN_FAILURES_PER_ADDRESS", 0, 1000000, s.login.per_address},
  };
  for (const Limit& l : limits) {
    if (auto r = ReadNumber<unsigned>(l.name, l.min, l.max, l.out); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = ReadPasswordSettings(s.password); !r) return std::unexpected(r.error());
  if (auto r = ReadLiveSettings(s); !r) return std::unexpected(r.error());
  if (std::string admin = Env("ADMIN_ADDR"); !admin.empty()) {
    auto parsed = ParseListenAddress(admin);
    if (!parsed) return std::unexpected(parsed.error());
    s.admin = std::move(*parsed);
  }
  unsigned drain_ms = 0;
  if (auto r = ReadNumber<unsigned>("DRAIN_DELAY_MS", 0, 600000, drain_ms); !r) {
    return std::unexpected(r.error());
  }
  s.drain_delay = std::chrono::milliseconds(drain_ms);
  return s;
}

}  // namespace config
