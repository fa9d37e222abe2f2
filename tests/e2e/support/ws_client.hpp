// A small WebSocket client for tests (Boost.Beast), reading with time-outs
// so that a test never hangs on a silent server.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace e2e {

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and upgrades with `target`, sending the
  // Authorization header when `authorization` is not empty. A small
  // `receive_buffer` (bytes) makes a client that stops reading fill up fast.
  explicit WsClient(int port, const std::string& target = "/ws",
                    const std::string& authorization = "", int receive_buffer = 0);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool Ok() const;  // the upgrade succeeded
  void Send(const std::string& text);
  // The next text frame, or nothing when none came within `ms` or the
  // connection closed.
  std::optional<std::string> Next(int ms = 5000);
  // Reads (and drops) frames until the server closes; returns the close
  // code, or 0 when the connection did not close within `ms`.
  int WaitClose(int ms = 5000, std::string* reason = nullptr);
  // The close code seen by the last read (0 while open, or when the
  // connection ended without a close frame).
  int CloseCode() const;
  // True once a read found the connection closed, with or without a close
  // frame.
  bool Closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
