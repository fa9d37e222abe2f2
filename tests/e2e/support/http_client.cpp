/*
 * Speaks blocking HTTP/1.1 over loopback sockets: a request becomes text, goes out on a
 * connection, and the answer is cut from the bytes that come back. Fill alone adds received bytes
 * to the connection's buffer, while Read and ReadChunked take out just the current answer, so what
 * remains belongs to the next answer on the same connection. A descriptor of -1 marks a connection
 * that could not be made; sending and reading then do nothing, and SendFrom throws.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a plain char above 127 must pass
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

constexpr int kReadTimeoutMs = 30000;

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

Connection::Connection(int port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source address must be bound before connect, which would otherwise pick one. The port
    // stays 0, so the kernel chooses it.
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without Nagle's delay, small pieces written one by one leave at once instead of waiting for
  // earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::SendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Connection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Appends whatever one recv yields. False covers a time-out, the end of the stream and an error
// alike, and the time-out applies to this call, not to the whole answer.
bool Connection::Fill(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, read_step_), 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  if (read_pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(read_pause_ms_));
  return true;
}

bool Connection::ClosedByPeer(int ms) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  // Peeking leaves the byte for a later Fill. Unread data hides a close behind it: the result is
  // false until that data has been read.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

Response Connection::Read(bool head_request) {
  Response r;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(kReadTimeoutMs)) return r;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so the three digits at
  // offset 9 are the status.
  r.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The head was cut before its final line break, so the last header line has none and runs to
    // the end.
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // An answer to HEAD may announce the length of a body that is not sent, and waiting for it would
  // run into the time-out. After a 100 the final answer is left for the next Read.
  if (head_request || r.status == 100) return r;
  if (r.Header("Transfer-Encoding") == "chunked") {
    ReadChunked(r);
    return r;
  }
  size_t length = r.HasHeader("Content-Length") ? std::stoul(r.Header("Content-Length")) : 0;
  while (buffer_.size() < length) {
    if (!Fill(kReadTimeoutMs)) break;
  }
  r.body = buffer_.substr(0, length);
  buffer_.erase(0, std::min(length, buffer_.size()));
  return r;
}

void Connection::ReadChunked(Response& r) {
  r.chunked = true;
  r.complete = false;
  for (;;) {
    size_t line_end;
    while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill(kReadTimeoutMs)) return;  // cut short: `complete` stays false
    }
    size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
    // Waits for the size line, the data and both line breaks. For "5\r\nhello\r\n" line_end is 1
    // and size 5, so 10 bytes are needed, the data starts at offset 3 and all 10 are erased.
    while (buffer_.size() < line_end + 2 + size + 2) {
      if (!Fill(kReadTimeoutMs)) return;
    }
    r.body.append(buffer_, line_end + 2, size);
    buffer_.erase(0, line_end + 2 + size + 2);
    // The closing empty chunk is counted too: one chunk of data gives 2.
    ++r.chunks;
    if (size == 0) {
      r.complete = true;
      return;
    }
  }
}

std::string Serialize(const Request& q) {
  std::string out = q.method + " " + q.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!q.authorization.empty()) out += "Authorization: " + q.authorization + "\r\n";
  for (const auto& [k, v] : q.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(q.body.size()) + "\r\n\r\n";
  out += q.body;
  return out;
}

Response Send(int port, const Request& q) { return SendFrom("", port, q); }

Response SendFrom(const std::string& source, int port, const Request& q) {
  Connection c(port, source);
  if (!c.Ok()) throw std::runtime_error("cannot connect to the server");
  c.SendRaw(Serialize(q));
  return c.Read(q.method == "HEAD");
}

}  // namespace e2e
