// What the WebSocket endpoint needs from the layer above it: checking a
// token, and a feed of event frames for an authenticated connection.
//
// The http layer owns the connections; the feed only ever holds them weakly
// and talks to them through LiveSink, whose methods are safe from any thread
// (they hand the work to the connection's own I/O thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace http {

// One JSON text frame, shared by every connection it goes to.
using Frame = std::shared_ptr<const std::string>;

// WebSocket close codes this endpoint uses.
inline constexpr std::uint16_t kClosePolicy = 1008;     // bad, missing or expired token
inline constexpr std::uint16_t kCloseTryLater = 1013;   // send queue over its bound
inline constexpr std::uint16_t kCloseGoingAway = 1001;  // the server stops

// Who a token names, and the last second (since 1970) it still counts: the
// connection is closed with 1008 once that second has passed.
struct LiveUser {
  std::string id;
  std::int64_t good_through = 0;
};

class LiveSink {
 public:
  virtual ~LiveSink() = default;
  // Queues the frames, in order, behind those queued before.
  virtual void Send(std::vector<Frame> frames) = 0;
  // Sends a close frame with `code` and `reason` after what is being written.
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  // Bytes handed to Send and not yet written (nor dropped). A feed that
  // sends a long backlog keeps this low and sends more as it falls.
  virtual std::size_t QueuedBytes() const = 0;
};

struct LiveOptions {
  std::chrono::milliseconds auth_timeout{10000};
  std::chrono::milliseconds ping_interval{30000};
  std::size_t max_queue_bytes = 1 << 20;
};

class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  virtual const LiveOptions& Options() const = 0;
  // The user a token names; `token` is an Authorization header value or a
  // bare token. Cheap: no database access, so the I/O thread may call it.
  virtual common::Result<LiveUser> Authenticate(std::string_view token) const = 0;
  // Starts the feed of `user` on `sink`: "ready", then the events after
  // `since` (or "resync"), then live events. Returns at once; the work is
  // done off the I/O thread. `id` names the subscription for Unsubscribe.
  virtual void Subscribe(std::uint64_t id, std::weak_ptr<LiveSink> sink, std::string user,
                         std::optional<std::int64_t> since) = 0;
  virtual void Unsubscribe(std::uint64_t id) = 0;
};

}  // namespace http
