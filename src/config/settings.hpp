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
  unsigned pool_size = 8;            // connections, and worker threads to use them
  unsigned statement_timeout_s = 5;  // longest wait for one statement's answer
};

// Limits that keep slow or hostile clients from holding the server; the
// time-outs are whole seconds.
struct HttpSettings {
  unsigned header_timeout_s = 30;  // a request's header, from its first byte
  unsigned body_timeout_s = 30;    // a body with no progress
  unsigned write_timeout_s = 30;   // an answer with no progress
  unsigned idle_timeout_s = 75;    // a keep-alive connection between requests
  unsigned max_connections = 10000;
  unsigned max_queued_requests = 4096;  // requests waiting for a worker
};

struct Settings {
  std::string token_key;
  DatabaseSettings database;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  HttpSettings http;
};

// Fails with a line for the log when TOKEN_KEY is missing or a numeric
// setting is not a number in range.
common::Result<Settings> FromEnvironment();

}  // namespace config
