/*
 * Relays bytes between clients and a target port on loopback, with switches to cut or stall the
 * traffic. One thread accepts clients and opens a matching connection to the target, then hands
 * both sockets to a relay thread that closes them at the end. The switches are atomic flags the
 * threads look at between short waits; the mutex guards the list of live sockets.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace e2e {
namespace {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listener_, 128);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set first so that the loops end, and Cut wakes relays waiting on their sockets.
  // The acceptor is joined before threads_ is walked, since it is what adds to that list.
  stopping_ = true;
  Cut();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& t : threads_) t.join();
}

void TcpProxy::Cut() {
  down_ = true;
  std::lock_guard lock(mutex_);
  // Shut down but not closed: Relay still uses these descriptors and closes them itself.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::Restore() { down_ = false; }

void TcpProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // Waking every 100 ms lets the loop notice stopping_ without a new client.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (down_) {
      ::close(client);
      continue;
    }
    int upstream = ConnectLoopback(target_port_);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    open_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { Relay(client, upstream); });
  }
}

void TcpProxy::Relay(int client, int upstream) {
  char buf[65536];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open = true;
  while (open && !stopping_) {
    // Nothing is read while frozen, so bytes wait in the sockets and move on after Thaw.
    if (frozen_) {
      ::poll(nullptr, 0, 20);
      continue;
    }
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i is the other end of the link. The end of either stream, or a send that falls short,
      // ends both directions.
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        open = false;
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (int fd : {client, upstream}) {
    // Removed before closing, under the lock, so Cut cannot shut down an unrelated socket that was
    // given the same number.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }
}

}  // namespace e2e
