// The real server binary, run as a child process for a test.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/database.hpp"

namespace e2e {

inline constexpr const char* kTestTokenKey = "e2e-test-token-key";

int FreePort();

struct ProcessResult {
  int exit_status = -1;  // -1: did not end in time (killed)
  std::string out;
  std::string err;
};

class ServerProcess {
 public:
  // Environment: TOKEN_KEY, DB_* for `db`, TZ as inherited, then `extra_env`
  // (an empty value removes the variable). Arguments: "-port <free port>"
  // when `args` is empty, otherwise `args` with every "{port}" inside them
  // replaced by the free port.
  ServerProcess(const TestDatabase& db, std::map<std::string, std::string> extra_env = {},
                std::vector<std::string> args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }
  int Pid() const { return pid_; }
  // True once the port accepts connections (waits up to 30 s).
  bool WaitReady();
  // Sends `signal` and waits for the exit (up to `ms`); returns the status.
  int Stop(int signal = 15, int ms = 20000);
  // Sends `signal` without waiting.
  void Signal(int signal) const;
  std::string Out() const;  // standard output so far
  std::string Err() const;  // standard error so far
  // Waits until standard error contains `text` (up to `ms`).
  bool WaitForErr(const std::string& text, int ms = 5000) const;
  bool WaitForOut(const std::string& text, int ms = 5000) const;

 private:
  // Spawns the server on a free port.
  void Start();

  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;  // with "{port}" still in them
  int pid_ = -1;
  int port_ = 0;
  std::string out_path_, err_path_;
};

// Runs the server binary to its end (or kills it after `ms`).
ProcessResult RunServer(std::vector<std::string> args, std::map<std::string, std::string> env,
                        int ms = 20000);
// The environment a server needs for `db`.
std::map<std::string, std::string> ServerEnv(const TestDatabase& db);
// The resident set of process `pid` in kB, from /proc; -1 when unknown.
long ResidentKb(int pid);

}  // namespace e2e
