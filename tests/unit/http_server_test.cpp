// The server itself, with a route table of its own: a handler that throws
// costs its connection only, and the server goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "http/server.hpp"

namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sends `request` on a new connection; returns all the server sent until it
// closed the connection or went quiet.
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
       ++i) {
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = socket(AF_INET, SOCK_STREAM, 0);
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 2000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(Server, AThrowingHandlerClosesOnlyItsConnection) {
  http::Router router;
  router.Add("GET", "/boom", [](http::Context&) -> void { throw std::runtime_error("kaboom"); });
  router.Add("GET", "/fine", [](http::Context& c) { c.Text(200, "fine"); });
  http::ServerOptions options;
  options.workers = 2;
  http::Server server(router, options);
  int port = FreePort();
  ASSERT_TRUE(server.Listen(port));
  std::thread runner([&] { server.Run(); });

  EXPECT_EQ(Exchange(port, "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  std::string fine = Exchange(port, "GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fine.starts_with("HTTP/1.1 200 OK\r\n")) << fine;
  EXPECT_TRUE(fine.ends_with("\r\n\r\n\"fine\"")) << fine;

  server.Stop();
  runner.join();
}

}  // namespace
