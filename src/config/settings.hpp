// Settings read from the environment at start.
//
// TOKEN_KEY is required. The database settings default to the local
// "messenger" database as root on 127.0.0.1:3306; DB_PASSWORD defaults to
// empty. The token key and the password are never printed. ADMIN_ADDR is
// where health, readiness and metrics are served (loopback by default);
// DRAIN_DELAY_MS is how long a stopping process keeps serving after it has
// stopped being ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace config {

struct DatabaseSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string password;
  std::string name = "messenger";
  unsigned pool_size = 8;  // connections, and worker threads to use them
};

struct ListenAddress {
  std::string host = "127.0.0.1";  // an IP address, without brackets
  unsigned port = 9464;
};

struct Settings {
  std::string token_key;
  DatabaseSettings database;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  ListenAddress admin;
  std::chrono::milliseconds drain_delay{0};
};

// "host:port" or "[v6 address]:port", port 0 to 65535.
common::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Fails with a line for the log when TOKEN_KEY is missing or a numeric
// setting is not a number in range.
common::Result<Settings> FromEnvironment();

}  // namespace config
