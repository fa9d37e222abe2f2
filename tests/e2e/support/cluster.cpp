/*
 * Runs the cluster script as a child process and keeps live WebSocket clients connected through
 * its front port. Cluster's reader thread splits the script's output into lines, which WaitLine
 * searches under the same mutex and waits for on a condition variable. Each Listener has a thread
 * that reads events, remembers the highest sequence number and resumes from it on a new
 * connection. OpenLivePair needs a front that already answers, because it registers accounts
 * before it starts its listeners.
 */
#include "support/cluster.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <random>

#include "support/fixture.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace e2e {

// Tries up to 200 random bases and accepts one when every port from it on can be bound; with n = 3
// and base 20100 it probes 20100 to 20102. The probing sockets are closed again so that the
// caller's processes can bind the ports. Seeding with the process id makes test processes running
// side by side try different bases.
int FreeRange(int n) {
  std::mt19937 random(static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Bases run from 20000 to 31999, below 32768, where Linux by default starts picking ports for
    // outgoing connections.
    int base = 20000 + static_cast<int>(random() % 12000);
    bool free = true;
    for (int i = 0; i < n && free; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(base + i));
      free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
    }
    if (free) return base;
  }
  return 0;
}

Cluster::Cluster(const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Later steps win: `env` replaces inherited values, and a name in `unset` is removed even if
  // `env` sets it.
  for (const auto& [k, v] : env) merged[k] = v;
  for (const auto& k : unset) merged.erase(k);
  std::vector<std::string> strings;
  for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
  err_path_ = ::testing::TempDir() + "/cluster-" + std::to_string(getpid()) + ".err";
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own lets Stop kill the script together with the processes it started, without
    // touching the test process.
    setpgid(0, 0);
    dup2(fds[1], 1);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    close(fds[0]);
    // These pointers lead into `strings`, which must stay alive and unchanged until execve.
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string script = std::string(MESSENGER_SOURCE_DIR) + "/scripts/cluster.sh";
    char bash[] = "bash";
    char* argv[] = {bash, script.data(), nullptr};
    execve("/bin/bash", argv, envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent, and 127 is the shell's usual status for a command that could not be run.
    _exit(127);
  }
  // The parent must give up its write end, or the reader would never see the end of the pipe.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { ReadLines(fd); });
}

// Stopping comes before joining because the reader ends only when the pipe's write ends are
// closed. The thread must be joined before the members it uses go away.
Cluster::~Cluster() {
  if (pid_ > 0) Stop();
  if (reader_.joinable()) reader_.join();
  unlink(err_path_.c_str());
}

// Returns a zero-based index, so passing the result plus one as `skip` continues after that match.
// `next` survives each wake-up, so no line is tested twice. Stored lines are searched before
// closed_ is looked at, so output from a script that has already ended is still found.
int Cluster::WaitLine(const std::regex& pattern, std::size_t skip, int seconds) {
  std::unique_lock lock(mutex_);
  std::size_t next = skip;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (true) {
    for (; next < lines_.size(); ++next) {
      if (std::regex_match(lines_[next], pattern)) return static_cast<int>(next);
    }
    if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) return -1;
  }
}

std::size_t Cluster::LineCount() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string Cluster::Line(std::size_t i) {
  std::lock_guard lock(mutex_);
  return lines_.at(i);
}

// Signals only the script, leaving it to shut down what it started, and polls for up to 90
// seconds. A script ended by a signal gives 128 plus its number, for example 143 for SIGTERM (15).
// Once the child is reaped pid_ becomes -1, which tells the destructor that nothing is left to
// stop.
int Cluster::Stop() {
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(90);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The negative id addresses the whole process group.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

std::string Cluster::Err() const {
  FILE* f = fopen(err_path_.c_str(), "r");
  std::string out;
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
}

// A read may end in the middle of a line, so the rest waits in `pending`: after "ab\ncd" the line
// "ab" is published and "cd" is kept for the next read.
void Cluster::ReadLines(int fd) {
  std::string pending;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // Wakes waiting callers, so WaitLine returns at once instead of sitting out its deadline.
  closed_ = true;
  changed_.notify_all();
}

Listener::Listener(int port, std::string token)
    : port_(port), token_(std::move(token)), thread_([this] { Run(); }) {}

Listener::~Listener() {
  stop_ = true;
  thread_.join();
}

std::map<std::string, int> Listener::Received() {
  std::lock_guard lock(mutex_);
  return received_;
}

// The outer loop makes one connection per pass, the inner one handles its frames. `last` stays -1
// until the first ready frame; after that a new connection asks for what follows it, for example
// "/ws?since=41".
void Listener::Run() {
  namespace bj = boost::json;
  std::int64_t last = -1;
  while (!stop_) {
    std::string target = last < 0 ? "/ws" : "/ws?since=" + std::to_string(last);
    WsClient client(port_, target, "Bearer " + token_);
    if (!client.Ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (last >= 0) ++reconnects_;
    while (!stop_) {
      // exchange clears the flag as it reads it, so one Drop ends one connection.
      if (drop_.exchange(false)) break;
      auto text = client.Next(200);
      if (!text) {
        // No text can also mean that the wait ran out, in which case the connection is kept.
        if (client.Closed()) break;
        continue;
      }
      bj::value frame = bj::parse(*text);
      const auto& type = frame.at("type").as_string();
      if (type == "ready") {
        // The first connection starts from the newest event there is.
        if (last < 0) last = frame.at("seq").as_int64();
        ready_ = true;
      } else if (type == "resync") {
        ++resyncs_;
      } else {
        std::int64_t seq = frame.at("seq").as_int64();
        // Sequence numbers must strictly rise, so a repeated one counts too. With `last` at 7, a
        // frame numbered 5 is counted and `last` stays 7, which keeps the resume point from moving
        // back.
        if (seq <= last) ++out_of_order_;
        last = std::max(last, seq);
        if (type == "message.created") {
          std::lock_guard lock(mutex_);
          ++received_[std::string(frame.at("message").at("Content").as_string())];
        }
      }
    }
  }
}

// Returns void and fills `out` because the fatal ASSERT macros need a void function. They leave
// only this function, so `out` may be partly filled after a failure.
void OpenLivePair(int port, const std::string& prefix, LivePair& out) {
  const std::string a = prefix + "a", b = prefix + "b";
  Response ra =
      Send(port, MakeRequest("POST", "/register", ServerTest::RegisterBody(a, "password-" + a)));
  Response rb =
      Send(port, MakeRequest("POST", "/register", ServerTest::RegisterBody(b, "password-" + b)));
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  out.token_a = Unquote(ra.body);
  out.token_b = Unquote(rb.body);
  Response chat = Send(
      port, MakeRequest("POST", "/chat/direct", R"({"username":")" + b + R"("})", out.token_a));
  ASSERT_EQ(chat.status, 200) << chat.body;
  out.chat = Unquote(chat.body);
  for (int i = 0; i < 4; ++i) {
    // Even positions follow the second account and odd ones the first, giving the order b, a, b,
    // a.
    out.listeners.push_back(
        std::make_unique<Listener>(port, i % 2 == 0 ? out.token_b : out.token_a));
  }
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    bool all = true;
    for (const auto& l : out.listeners) all = all && l->Ready();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& l : out.listeners) ASSERT_TRUE(l->Ready());
}

}  // namespace e2e
