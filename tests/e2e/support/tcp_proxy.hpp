// A loopback TCP relay between the service and the database, so a test can
// take the database away (every link cut, new ones closed at once) and bring
// it back without touching the real server other tests use.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // Cuts every open link and closes new ones until Restore().
  void Cut();
  void Restore();
  // Keeps every link open but relays nothing, like a database that hangs,
  // until Thaw().
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void AcceptLoop();
  void Relay(int client, int upstream);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> down_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;  // sockets of live links
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace e2e
