// Settings read from the environment at start.
//
// TOKEN_KEY is required. The database settings default to the local
// "messenger" database as root on 127.0.0.1:3306; DB_PASSWORD defaults to
// empty. The token key and the password are never printed. The number of
// hashing threads defaults to one less than the machine's cores. ADMIN_ADDR
// is where health, readiness and metrics are served (loopback by default);
// DRAIN_DELAY_MS is how long a stopping process keeps serving after it has
// stopped being ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// How passwords are hashed, and how many hashes may run and wait at once.
struct PasswordSettings {
  std::uint32_t memory_kib = 19456;  // PASSWORD_HASH_MEMORY_KIB, at least 19456
  std::uint32_t iterations = 2;      // PASSWORD_HASH_ITERATIONS, at least 2
  unsigned concurrency = 1;          // PASSWORD_HASH_CONCURRENCY; cores - 1, at least 1
  std::size_t queue = 32;            // PASSWORD_HASH_QUEUE: hashes that may wait for a thread
};

// Failed logins per minute before 429; 0 turns a limit off.
struct LoginLimits {
  unsigned per_user = 10;      // LOGIN_FAILURES_PER_USER
  unsigned per_address = 100;  // LOGIN_FAILURES_PER_ADDRESS
};

struct ListenAddress {
  std::string host = "127.0.0.1";  // an IP address, without brackets
  unsigned port = 9464;
};

struct Settings {
  std::string token_key;
  DatabaseSettings database;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  HttpSettings http;
  PasswordSettings password;
  LoginLimits login;
  // Live delivery over WebSocket.
  unsigned event_retention_hours = 72;        // EVENT_RETENTION_HOURS
  unsigned event_poll_ms = 25;                // EVENT_POLL_MS
  std::size_t ws_send_queue_bytes = 1 << 20;  // WS_SEND_QUEUE_BYTES
  unsigned ws_auth_timeout_ms = 10000;        // WS_AUTH_TIMEOUT_MS
  unsigned ws_ping_seconds = 30;              // WS_PING_SECONDS
  ListenAddress admin;
  std::chrono::milliseconds drain_delay{0};
  std::string web_root = "web";  // the web client's files, served under /app/
};

// "host:port" or "[v6 address]:port", port 0 to 65535.
common::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Fails with a line for the log when TOKEN_KEY is missing or a numeric
// setting is not a number in range.
common::Result<Settings> FromEnvironment();

}  // namespace config
