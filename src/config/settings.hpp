// Settings read from the environment at start.
//
// TOKEN_KEY is required. The database settings default to the local
// "messenger" database as root on 127.0.0.1:3306; DB_PASSWORD defaults to
// empty. The token key and the password are never printed.
#pragma once

#include <cstddef>
#include <string>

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

struct Settings {
  std::string token_key;
  DatabaseSettings database;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::string web_root = "web";  // the web client's files, served under /app/
};

// Fails with a line for the log when TOKEN_KEY is missing or a numeric
// setting is not a number in range.
common::Result<Settings> FromEnvironment();

}  // namespace config
