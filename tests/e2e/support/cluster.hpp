// scripts/cluster.sh run as a child, and a live client that follows its
// chats through the cluster's HAProxy: what the tests of several processes
// (and several database nodes) share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// A base port with `n` free ports from it on, on loopback; 0 when none found.
int FreeRange(int n);

// scripts/cluster.sh as a child in a process group of its own, its standard
// output read line by line. `env` is added to this process's environment;
// the variables named in `unset` are left out.
class Cluster {
 public:
  explicit Cluster(const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Waits (up to `seconds`) for a line matching `pattern` after the first
  // `skip` lines; returns its number, or -1.
  int WaitLine(const std::regex& pattern, std::size_t skip, int seconds);
  std::size_t LineCount();
  std::string Line(std::size_t i);

  // SIGTERM to the script; its exit status, or -1 when it had to be killed.
  int Stop();
  // The end of the script's standard error.
  std::string Err() const;

 private:
  void ReadLines(int fd);

  int pid_ = -1;
  std::string err_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

// A chat member's live client through HAProxy. Whenever its connection ends
// (its process was killed or restarted, or Drop was called) it connects
// again through HAProxy, resuming after the last event it saw, until
// destroyed.
class Listener {
 public:
  Listener(int port, std::string token);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Ready() const { return ready_; }
  // Closes the connection as a client that lost its network would; it
  // resumes at once.
  void Drop() { drop_ = true; }
  // Message contents received, with how often each came.
  std::map<std::string, int> Received();
  int Reconnects() const { return reconnects_; }
  int OutOfOrder() const { return out_of_order_; }
  int Resyncs() const { return resyncs_; }

 private:
  void Run();

  int port_;
  std::string token_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> reconnects_{0}, out_of_order_{0}, resyncs_{0};
  std::mutex mutex_;
  std::map<std::string, int> received_;
  std::thread thread_;  // last: starts once the rest is there
};

// Two accounts registered through the front on `port`, `prefix` + "a" and
// `prefix` + "b" (password "password-" + the name), their direct chat, and
// four live clients through the front, two for each, all ready. A step that
// does not answer as it should fails the running test fatally.
struct LivePair {
  std::string token_a, token_b, chat;
  std::vector<std::unique_ptr<Listener>> listeners;
};
void OpenLivePair(int port, const std::string& prefix, LivePair& out);

}  // namespace e2e
