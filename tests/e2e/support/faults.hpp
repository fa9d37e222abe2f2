// Temporary database faults for failure-path tests, and a look at what the
// server logged after a given point.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {

// Runs `on` now and `off` when the guard ends, so a failed assertion never
// leaves the fault behind for the next test.
class ScopedSql {
 public:
  ScopedSql(TestDatabase& db, const std::string& on, std::string off)
      : db_(db), off_(std::move(off)) {
    EXPECT_EQ(db_.Exec(on), "") << on;
  }
  ~ScopedSql() { EXPECT_EQ(db_.Exec(off_), "") << off_; }
  ScopedSql(const ScopedSql&) = delete;
  ScopedSql& operator=(const ScopedSql&) = delete;

 private:
  TestDatabase& db_;
  std::string off_;
};

inline constexpr const char* kRefusal = "Error 1644 (45000): refused by test";

// A trigger that makes every `event` ("INSERT" or "DELETE") on `table` fail
// with kRefusal for the rows where `condition` holds.
inline std::string RefuseTrigger(const std::string& table, const std::string& event,
                                 const std::string& condition = "TRUE") {
  return "CREATE TRIGGER `e2e_refuse` BEFORE " + event + " ON `" + table + "` FOR EACH ROW IF " +
         condition + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF";
}
inline constexpr const char* kDropRefuseTrigger = "DROP TRIGGER `e2e_refuse`";

// A trigger that holds every `event` on `table` for `seconds` before the row
// is written, so that simultaneous requests surely overlap between their
// existence test and their write.
inline std::string SlowTrigger(const std::string& table, const std::string& event,
                               const std::string& seconds) {
  return "CREATE TRIGGER `e2e_slow` BEFORE " + event + " ON `" + table +
         "` FOR EACH ROW SET @e2e_slept = SLEEP(" + seconds + ")";
}
inline constexpr const char* kDropSlowTrigger = "DROP TRIGGER `e2e_slow`";

// Sends `clients` requests at once, `request(i)` each on a thread of its own,
// while every insert into `table` is held by SlowTrigger; the answers in the
// order of i.
inline std::vector<Response> RaceWithSlowInserts(TestDatabase& db, const std::string& table,
                                                 int clients,
                                                 const std::function<Response(int)>& request) {
  std::vector<Response> answers(static_cast<std::size_t>(clients));
  ScopedSql slow(db, SlowTrigger(table, "INSERT", "0.3"), kDropSlowTrigger);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = request(i); });
  }
  for (auto& t : threads) t.join();
  return answers;
}

// Moves `table` out of the way, so every statement on it fails.
inline std::string HideTable(const std::string& table) {
  return "RENAME TABLE `" + table + "` TO `" + table + "_hidden`";
}
inline std::string RestoreTable(const std::string& table) {
  return "RENAME TABLE `" + table + "_hidden` TO `" + table + "`";
}

// Waits until the server's standard error, from byte `offset` on, holds
// `text`.
inline bool LoggedSince(const ServerProcess& server, std::size_t offset, const std::string& text,
                        int ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::string err = server.Err();
    if (err.size() > offset && err.find(text, offset) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace e2e
