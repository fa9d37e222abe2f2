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
  // Live delivery over WebSocket.
  unsigned event_retention_hours = 72;        // EVENT_RETENTION_HOURS
  unsigned event_poll_ms = 25;                // EVENT_POLL_MS
  std::size_t ws_send_queue_bytes = 1 << 20;  // WS_SEND_QUEUE_BYTES
  unsigned ws_auth_timeout_ms = 10000;        // WS_AUTH_TIMEOUT_MS
  unsigned ws_ping_seconds = 30;              // WS_PING_SECONDS
};

// Fails with a line for the log when TOKEN_KEY is missing or a numeric
// setting is not a number in range.
common::Result<Settings> FromEnvironment();

}  // namespace config
