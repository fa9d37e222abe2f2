#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>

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
