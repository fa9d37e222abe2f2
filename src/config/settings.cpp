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
  return s;
}

}  // namespace config
