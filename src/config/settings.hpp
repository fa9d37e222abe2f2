// Settings read from the environment at start.
//
// Each setting fills a field of the options of the layer it configures, and
// that layer's option struct holds its default: the database's in
// db::DataSource, the HTTP front's in http::ServerOptions, live delivery's in
// live::LiveDeliveryOptions (and http::LiveOptions), the login throttle's in
// auth::ThrottleLimits, password hashing's minimum in auth::kMinPasswordParams.
// Only the settings no lower layer has a struct for keep their defaults here.
//
// TOKEN_KEY is required; DB_PASSWORD defaults to empty. The token key and the
// password are never printed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "auth/login_throttle.hpp"
#include "auth/password.hpp"
#include "common/error.hpp"
#include "db/data_source.hpp"
#include "http/server.hpp"
#include "live/live_delivery.hpp"

namespace config {

// How passwords are hashed, and how many hashes may run and wait at once.
struct HashingSettings {
  auth::PasswordParams params = auth::kMinPasswordParams;  // PASSWORD_HASH_MEMORY_KIB, _ITERATIONS
  unsigned threads = 1;    // PASSWORD_HASH_CONCURRENCY; cores - 1, at least 1, when unset
  std::size_t queue = 32;  // PASSWORD_HASH_QUEUE: hashes that may wait for a thread
};

// Where health, readiness and metrics are served: loopback by default.
struct ListenAddress {
  std::string host = "127.0.0.1";  // an IP address, without brackets
  unsigned port = 9464;
};

struct Settings {
  std::string token_key;    // TOKEN_KEY
  db::DataSource database;  // DB_*
  http::ServerOptions
      http;  // MAX_BODY_BYTES, HTTP_*, MAX_*, STREAM_*, DRAIN_DELAY_MS, TRUSTED_PROXIES
  HashingSettings hashing;     // PASSWORD_HASH_*
  auth::ThrottleLimits login;  // LOGIN_FAILURES_*
  // REGISTRATIONS_PER_ADDRESS: registrations a client address may make a
  // minute (per process); 0 for no limit.
  unsigned registrations_per_address = 20;
  live::LiveDeliveryOptions live;  // EVENT_*, WS_*
  ListenAddress admin;             // ADMIN_ADDR
  std::string web_root = "web";    // WEB_ROOT: the web client's files, served under /app/
};

// "host:port" or "[v6 address]:port", port 0 to 65535.
common::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Fails with a line for the log when TOKEN_KEY is missing or a numeric
// setting is not a whole number in range (the first such setting, in the
// order of the README's table).
common::Result<Settings> FromEnvironment();

}  // namespace config
