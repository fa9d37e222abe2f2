// A tiny HTTP/1.1 client for bench/run, on plain POSIX sockets.
//
//   bench_client idle <port> <count> <token>
//     Opens <count> keep-alive connections to 127.0.0.1:<port>, sends one
//     GET /no/such/path with the token on each and reads its answer, prints
//     "ready <n>" (n = connections that got a whole answer and are still
//     open), then holds them until standard input closes, SIGTERM or SIGINT
//     arrives, or 10 minutes have passed.
//
//   bench_client once <port> <method> <path> <token>
//     Times one request on a fresh connection (connect, send, whole answer)
//     and prints the milliseconds. Exits 1 if no whole answer came.
//
// Every wait is bounded: connecting, sending and reading give up after 10 s
// per step, and the whole set-up of idle connections after 2 minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStepTimeout = std::chrono::seconds(10);
constexpr auto kSetupTimeout = std::chrono::minutes(2);
constexpr auto kHoldTimeout = std::chrono::minutes(10);

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// Idle connections need one descriptor each.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool ParsePort(const char* text, unsigned short& port) {
  std::string_view s(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kStepTimeout).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns a connected socket, or -1 with errno set.
int Connect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string Request(std::string_view method, std::string_view path, std::string_view token) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: 127.0.0.1\r\n");
  if (!token.empty()) r.append("Authorization: ").append(token).append("\r\n");
  r.append("Content-Length: 0\r\n\r\n");
  return r;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Case-insensitive search for a header's value in the header block.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

// Reads one whole answer (Content-Length, chunked, or up to the close).
// Returns the status code, or 0 if no whole answer arrived.
int ReadAnswer(int fd) {
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;  // total bytes wanted once the head is known; 0: until close
  bool chunked = false;
  int status = 0;
  for (;;) {
    if (head_end != std::string::npos) {
      if (need != 0 && data.size() >= need) return status;
      if (chunked && data.find("\r\n0\r\n\r\n", head_end) != std::string::npos) return status;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) {  // peer closed
      bool until_close = head_end != std::string::npos && need == 0 && !chunked;
      return until_close ? status : 0;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string_view head(data.data(), head_end + 2);
      if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
      status = std::atoi(std::string(head.substr(9, 3)).c_str());
      std::string_view length = HeaderValue(head, "Content-Length");
      std::string_view coding = HeaderValue(head, "Transfer-Encoding");
      if (!length.empty()) {
        std::size_t body = 0;
        std::from_chars(length.data(), length.data() + length.size(), body);
        need = head_end + 4 + body;
        if (body == 0) return status;
      } else if (coding.find("chunked") != std::string_view::npos) {
        chunked = true;
        head_end += 2;  // so the search for the last chunk can start at "\r\n0"
      } else if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
        return status;
      }
    }
  }
}

int RunOnce(unsigned short port, std::string_view method, std::string_view path,
            std::string_view token) {
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) {
    std::fprintf(stderr, "bench_client: connect: %s\n", std::strerror(errno));
    return 1;
  }
  int status = SendAll(fd, Request(method, path, token)) ? ReadAnswer(fd) : 0;
  auto elapsed = Clock::now() - start;
  close(fd);
  if (status == 0) {
    std::fprintf(stderr, "bench_client: no whole answer\n");
    return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(elapsed).count());
  std::fprintf(stderr, "bench_client: status %d\n", status);
  return 0;
}

// Waits until stdin closes, a stop signal arrives or the hold time is over.
void Hold() {
  auto deadline = Clock::now() + kHoldTimeout;
  bool stdin_open = true;
  while (!g_stop && Clock::now() < deadline) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, stdin_open ? 1 : 0, 1000);
    if (r > 0) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

int RunIdle(unsigned short port, long count, std::string_view token) {
  auto deadline = Clock::now() + kSetupTimeout;
  const std::string request = Request("GET", "/no/such/path", token);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  // Send on each connection as it opens; read the answers afterwards, so the
  // server serves many at once.
  for (long i = 0; i < count && !g_stop && Clock::now() < deadline; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "bench_client: connection %ld: connect: %s\n", i, std::strerror(errno));
      break;
    }
    if (!SendAll(fd, request)) {
      std::fprintf(stderr, "bench_client: connection %ld: send failed\n", i);
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  long ready = 0;
  int first_status = 0;
  long other_status = 0;
  for (int& fd : fds) {
    int status = (!g_stop && Clock::now() < deadline) ? ReadAnswer(fd) : 0;
    if (status == 0) {
      close(fd);
      fd = -1;
      continue;
    }
    if (first_status == 0) first_status = status;
    if (status != first_status) ++other_status;
    ++ready;
  }
  if (first_status != 0) {
    std::fprintf(stderr, "bench_client: answers: status %d (%ld with another status)\n",
                 first_status, other_status);
  }
  std::printf("ready %ld\n", ready);
  std::fflush(stdout);
  Hold();
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return 0;
}

int Usage() {
  std::fputs(
      "usage: bench_client idle <port> <count> <token>\n"
      "       bench_client once <port> <method> <path> <token>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return Usage();
  std::string_view mode(argv[1]);
  unsigned short port = 0;
  if (mode == "idle" && argc == 5 && ParsePort(argv[2], port)) {
    long count = std::strtol(argv[3], nullptr, 10);
    if (count <= 0 || count > 100000) return Usage();
    return RunIdle(port, count, argv[4]);
  }
  if (mode == "once" && argc == 6 && ParsePort(argv[2], port)) {
    return RunOnce(port, argv[3], argv[4], argv[5]);
  }
  return Usage();
}
