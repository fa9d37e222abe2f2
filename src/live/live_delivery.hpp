// Live delivery: hands the events of the `events` table to this process's
// WebSocket connections.
//
// One thread of its own (never the I/O thread or a request worker) reads
// new events with one indexed range read per poll interval, shared by all
// connections, looks up the members of the batch's chats in the database
// (so memberships made through any process count at once) and gives each
// member's connections the frames. Since every process reads the same
// table, an event written through any process reaches every process.
//
// Per connection, frames go out in sequence order, each at most once: a
// new connection gets "ready" with the newest sequence number this thread
// has read, then its replay up to that number (or "resync"), and after that
// only events past it. All of this happens on the delivery thread, so the
// replay and the live events cannot overlap or leave a gap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/token.hpp"
#include "http/live_feed.hpp"
#include "store/event_store.hpp"
#include "store/store.hpp"

namespace live {

struct LiveDeliveryOptions {
  http::LiveOptions connection;
  std::chrono::milliseconds poll_interval{25};
  std::chrono::hours retention{72};
};

class LiveDelivery : public http::LiveFeed {
 public:
  // `events` is for this object alone (one connection is enough).
  LiveDelivery(store::Handle events, const auth::TokenKey& key, LiveDeliveryOptions options);
  ~LiveDelivery() override;
  LiveDelivery(const LiveDelivery&) = delete;
  LiveDelivery& operator=(const LiveDelivery&) = delete;

  void Start();
  // Ends the delivery thread; no sink is touched afterwards.
  void Stop();
  // Asks the delivery thread to end and waits at most `timeout` for it.
  // False when it is still blocked (on a hung database, say): it is left
  // running, and the caller must end the process rather than destroy this
  // object.
  bool StopWithin(std::chrono::milliseconds timeout);

  const http::LiveOptions& Options() const override { return options_.connection; }
  common::Result<std::string> Authenticate(std::string_view token) const override;
  void Subscribe(std::uint64_t id, std::weak_ptr<http::LiveSink> sink, std::string user,
                 std::optional<std::int64_t> since) override;
  void Unsubscribe(std::uint64_t id) override;

 private:
  struct Request {  // a subscription or, without a sink, its end
    std::uint64_t id = 0;
    std::weak_ptr<http::LiveSink> sink;
    std::string user;
    std::optional<std::int64_t> since;
    bool leave = false;
  };
  struct Connection {
    std::weak_ptr<http::LiveSink> sink;
    std::string user;
    std::int64_t last_seq = 0;  // the newest event it was given or skipped
  };

  void Run();
  void Cycle(store::EventStore& events, std::vector<Request>& joining, bool& more);
  void TakeRequests(std::vector<Request>& joining);
  void FanOut(store::EventStore& events, const std::vector<store::Event>& batch);
  void Join(store::EventStore& events, std::vector<Request>& joining);
  // Appends to `frames` the events `r` missed, from its `since` up to the
  // cursor, or "resync" when some of them are no longer kept (`oldest`: the
  // oldest kept event, unknown when it could not be read). False when a read
  // failed.
  bool CatchUp(store::EventStore& events, const Request& r, std::optional<std::int64_t> oldest,
               std::vector<std::string>& frames);
  void Leave(std::uint64_t id);
  void Cleanup(store::EventStore& events);

  store::Handle events_;
  const auth::TokenKey& key_;
  const LiveDeliveryOptions options_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;          // GUARDED_BY(mutex_)
  bool finished_ = false;          // GUARDED_BY(mutex_): Run() has returned
  std::condition_variable done_;   // signalled as Run() returns
  std::vector<Request> requests_;  // GUARDED_BY(mutex_), in arrival order
  std::thread thread_;

  // Touched by the delivery thread only.
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_user_;
  std::optional<std::int64_t> cursor_;  // the newest event read
  std::chrono::steady_clock::time_point next_cleanup_{};
};

}  // namespace live
