/*
 * Runs the server binary as a child process, watches it from outside and collects its output.
 * Spawn forks with stdout and stderr going to temporary files, which the parent rereads whenever
 * it looks for text; readiness is judged from the kernel's socket tables under /proc.
 * ServerProcess keeps a child across a test and may start it again on another port, while
 * RunServer follows one to its end. A positive pid_ means a child not yet reaped, and whatever
 * reaps it resets pid_ to -1.
 */
#include "support/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace e2e {
namespace {

// A file that cannot be opened reads as empty, so polling may begin before the child has created
// its output.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempPath(const std::string& tag) {
  char tmpl[] = "/tmp/messenger-e2e-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return std::string(tmpl) + "." + tag;
}

// Starts the binary with stdout and stderr sent to files.
int Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& out_path, const std::string& err_path) {
  // The child inherits this process's environment with `env` laid over it. An empty value removes
  // the variable altogether, even an inherited one, rather than setting it to nothing.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null, so a read in the child meets the end of file instead of
    // the test's terminal.
    dup2(devnull, 0);
    std::vector<char*> argv;
    std::string path = MESSENGER_SERVER_PATH;
    argv.push_back(path.data());
    std::vector<std::string> a = args;
    // argv points into the strings of `a`, which must stay unchanged and alive until execve.
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and buffered output copied
    // from the parent, which exit would run a second time in the child.
    _exit(127);
  }
  return pid;
}

// Polls for the exit without blocking, so the deadline holds. A child still running then is killed
// and reaped, and the result is -1; either way the pid is no longer ours afterwards.
int WaitExit(int pid, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal is reported the way shells do: SIGTERM (15) gives 143, SIGKILL (9) gives
      // 137.
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The file is searched at least once, even when `ms` is 0.
bool WaitFor(const std::string& path, const std::string& text, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which getsockname then reports. The socket is
// closed so that the server can bind it, which leaves a gap where another process may take the
// port; WaitReady handles that case.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::map<std::string, std::string> ServerEnv(const TestDatabase& db) {
  const DbServer& s = db.Server();
  return {{"TOKEN_KEY", kTestTokenKey},
          {"DB_HOST", s.host},
          {"DB_PORT", std::to_string(s.port)},
          {"DB_USER", s.user},
          {"DB_PASSWORD", s.password},
          {"DB_NAME", db.Name()},
          {"DB_POOL_SIZE", "4"},
          // Every test client registers from loopback; the tests of the
          // limit set it themselves.
          {"REGISTRATIONS_PER_ADDRESS", "0"},
          // Tests run side by side: the admin listener takes any free port
          // unless a test names one.
          {"ADMIN_ADDR", "127.0.0.1:0"}};
}

// Whether process `pid` holds a socket listening on TCP `port` (IPv4 or
// IPv6): the port answering is not enough, as another test's server may
// hold it.
bool ListensOn(int pid, int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The fields are split at white space; each pair joined by a colon, such as the two queues,
      // counts as one word, which makes the inode the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto colon = local.rfind(':');
      // State 0A, hexadecimal for 10, is LISTEN.
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is hexadecimal: a local address of "0100007F:1F90" gives 1F90, which is 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return false;
  // Without exceptions: the process may end while its descriptors are read.
  std::error_code error;
  std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && fd != std::filesystem::directory_iterator(); fd.increment(error)) {
    std::error_code unreadable;  // a descriptor closed meanwhile: the next one
    // A socket's descriptor link reads like "socket:[12345]", with the same inode number as in the
    // tables; that ties the port to this process.
    std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

ServerProcess::ServerProcess(const TestDatabase& db, std::map<std::string, std::string> extra_env,
                             std::vector<std::string> args)
    : env_(ServerEnv(db)), args_(std::move(args)) {
  // Empty values stay in env_ on purpose: Spawn needs them to know which variables to remove.
  for (auto& [k, v] : extra_env) env_[k] = v;
  if (args_.empty()) args_ = {"-port", "{port}"};
  out_path_ = TempPath("out");
  err_path_ = TempPath("err");
  Start();
}

void ServerProcess::Start() {
  port_ = FreePort();
  // The placeholders are replaced in a copy, so args_ still holds them when a restart needs a new
  // port. With port 40123, "{port}" becomes "40123".
  std::vector<std::string> args = args_;
  for (auto& a : args) {
    if (auto at = a.find("{port}"); at != std::string::npos) {
      a.replace(at, 6, std::to_string(port_));
    }
  }
  pid_ = Spawn(args, env_, out_path_, err_path_);
}

void ServerProcess::Signal(int signal) const {
  // kill gives 0 and negative numbers a wider meaning, -1 being every process it may signal, so it
  // must not see a pid_ that was reset.
  if (pid_ > 0) kill(pid_, signal);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL, 5000);
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

bool ServerProcess::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int restarts = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ > 0 && ListensOn(pid_, port_)) return true;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped the child, and the system may reuse its number, so it must not be
      // signalled or waited for again.
      pid_ = -1;
      // Tests run side by side, and another one's server may have taken
      // the free port first: the server starts again on another.
      if (restarts < 5 && Err().find("Address already in use") != std::string::npos) {
        // Up to five restarts share the one 30-second deadline. The new child truncates the error
        // file on opening it, so the old message is not taken for a new failure.
        ++restarts;
        Start();
        continue;
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns -1 when there is no child to stop, as well as when it had to be killed after `ms`. A
// second call therefore does nothing.
int ServerProcess::Stop(int signal, int ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = WaitExit(pid_, ms);
  pid_ = -1;
  return status;
}

std::string ServerProcess::Out() const { return ReadFile(out_path_); }
std::string ServerProcess::Err() const { return ReadFile(err_path_); }
bool ServerProcess::WaitForErr(const std::string& text, int ms) const {
  return WaitFor(err_path_, text, ms);
}
bool ServerProcess::WaitForOut(const std::string& text, int ms) const {
  return WaitFor(out_path_, text, ms);
}

ProcessResult RunServer(std::vector<std::string> args, std::map<std::string, std::string> env,
                        int ms) {
  std::string out = TempPath("out"), err = TempPath("err");
  int pid = Spawn(args, env, out, err);
  ProcessResult r;
  // The files are read only after the child has ended, so they hold all that it wrote.
  r.exit_status = WaitExit(pid, ms);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the label and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace e2e
