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
// only events past it.
//
// The replay of a resume is read and sent by CatchUp, off this thread. While
// it runs, the connection's live events are held back here (up to a quarter
// of its send queue bound); when CatchUp reports the replay sent, the held
// events follow and the connection is live. Had more arrived than fit, the
// held ones are dropped and CatchUp replays them from the database instead.
// Either way no event is missed or sent twice.
//
// Every kAccountCheck the accounts of the connected users are looked up;
// the connections of one that is gone are closed with 1008.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/token.hpp"
#include "common/mutex.hpp"
#include "http/live_feed.hpp"
#include "live/catch_up.hpp"
#include "store/event_store.hpp"
#include "store/store.hpp"

namespace live {

struct LiveDeliveryOptions {
  http::LiveOptions connection;
  std::chrono::milliseconds poll_interval{25};
  std::chrono::hours retention{72};
  // A resume point more event numbers than this behind the newest event
  // gets "resync" instead of a replay.
  std::int64_t max_replay_events = 1000000;
  // Replays of one user served at once; the others wait their turn.
  std::size_t replays_per_user = 2;
};

class LiveDelivery : public http::LiveFeed {
 public:
  // `events` and `replays` are for this object alone (one connection each
  // is enough): the first for the live path, the second for replays.
  LiveDelivery(store::Handle events, store::Handle replays, const auth::TokenKey& key,
               LiveDeliveryOptions options);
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
  bool StopWithin(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

  const http::LiveOptions& Options() const override { return options_.connection; }
  common::Result<http::LiveUser> Authenticate(std::string_view token) const override;
  void Subscribe(std::uint64_t id, std::weak_ptr<http::LiveSink> sink, std::string user,
                 std::optional<std::int64_t> since) override;
  void Unsubscribe(std::uint64_t id) override;

 private:
  enum class Kind { kJoin, kLeave, kReplayed, kReplayFailed };
  struct Request {
    Kind kind = Kind::kJoin;
    std::uint64_t id = 0;
    std::weak_ptr<http::LiveSink> sink;
    std::string user;
    std::optional<std::int64_t> since;  // kJoin: the resume point
    std::int64_t replayed = 0;          // kReplayed: sent through this event
  };
  struct Connection {
    std::weak_ptr<http::LiveSink> sink;
    std::string user;
    std::int64_t last_seq = 0;      // the newest event it was given, held or skipped
    bool replaying = false;         // CatchUp is sending its replay
    std::vector<http::Frame> held;  // live events waiting for the replay
    std::size_t held_bytes = 0;
    bool held_dropped = false;  // more came than may be held
  };
  // What Join does with a connection.
  struct Opening {
    bool resync = false;
    bool replay = false;
    std::int64_t last = 0;  // its last_seq
  };

  void Run();
  void Cycle(store::EventStore& events, std::vector<Request>& joining, bool& more);
  void TakeRequests(std::vector<Request>& joining);
  void FanOut(store::EventStore& events, const std::vector<store::Event>& batch);
  void Join(store::EventStore& events, std::vector<Request>& joining);
  // Whether `since` is answered with a replay, a resync or neither.
  // `oldest`: the oldest kept event; `newest`: the newest written (each
  // unknown when not needed or not read).
  Opening StartFor(std::optional<std::int64_t> since, std::optional<std::int64_t> oldest,
                   std::optional<std::int64_t> newest) const;
  void Replayed(const Request& r);
  void Hold(Connection& c, const http::Frame& frame);
  void Leave(std::uint64_t id);
  void CloseUser(const std::string& user, std::string_view reason);
  void CheckAccounts(store::EventStore& events);
  void Cleanup(store::EventStore& events);

  store::Handle events_;
  const auth::TokenKey& key_;
  const LiveDeliveryOptions options_;
  CatchUp replays_;

  common::Mutex mutex_;
  common::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Run() has returned.
  bool finished_ GUARDED_BY(mutex_) = false;
  // Signalled as Run() returns.
  common::CondVar done_;
  // In arrival order.
  std::vector<Request> requests_ GUARDED_BY(mutex_);
  std::thread thread_;

  // Touched by the delivery thread only.
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_user_;
  std::optional<std::int64_t> cursor_;  // the newest event read
  std::chrono::steady_clock::time_point next_cleanup_{};
  std::chrono::steady_clock::time_point next_account_check_{};
};

}  // namespace live
