/*
 * Runs the delivery loop. Calls from other threads and CatchUp's reports become entries in
 * `requests_` under `mutex_`, while connections, users and the cursor belong to the delivery
 * thread and need no lock. Each round takes the requests, reads one batch past the cursor, fans it
 * out, moves the cursor and then lets new connections join at it. A connection that is behind is
 * marked as replaying: its live frames are held until CatchUp's report comes back as a request and
 * releases them. Failures to read are logged, and a later round tries again.
 */
#include "live/live_delivery.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "live/texts.hpp"
#include "log/log.hpp"
#include "store/event_json.hpp"

namespace live {
namespace {

// Events read per range read; a full batch is followed at once by the next.
constexpr std::size_t kBatch = 512;
// Old events removed per statement, and how often to look for them.
constexpr std::size_t kCleanupBatch = 1000;
constexpr std::chrono::seconds kCleanupEvery{60};
// After a failed read, the pause before the next try.
constexpr std::chrono::milliseconds kRetryPause{500};
// How often the accounts of the connected users are looked up.
constexpr std::chrono::seconds kAccountCheck{2};

std::vector<http::Frame> Shared(std::vector<std::string> texts) {
  std::vector<http::Frame> frames;
  frames.reserve(texts.size());
  for (auto& t : texts) frames.push_back(std::make_shared<const std::string>(std::move(t)));
  return frames;
}

}  // namespace

// The callback runs on CatchUp's thread, so it touches no connection: it queues the result, and
// TakeRequests passes it to Replayed on the delivery thread.
LiveDelivery::LiveDelivery(store::Handle events, store::Handle replays, const auth::TokenKey& key,
                           LiveDeliveryOptions options)
    : events_(events),
      key_(key),
      options_(options),
      replays_(replays, options.connection.max_queue_bytes, options.replays_per_user,
               [this](std::uint64_t id, std::int64_t end, bool ok) {
                 {
                   common::MutexLock lock(mutex_);
                   requests_.push_back(
                       {ok ? Kind::kReplayed : Kind::kReplayFailed, id, {}, {}, {}, end});
                 }
                 wake_.NotifyAll();
               }) {}

// The callback given to `replays_` uses `mutex_` and `wake_`, which are destroyed before
// `replays_`, so both threads must have ended before the members go.
LiveDelivery::~LiveDelivery() { Stop(); }

void LiveDelivery::Start() {
  thread_ = std::thread([this] { Run(); });
  replays_.Start();
}

// A year stands for "no limit". StopWithin adds the timeout to the current time, where the largest
// possible duration could overflow.
void LiveDelivery::Stop() { StopWithin(std::chrono::hours(24 * 365)); }

// Both threads share one deadline: with 1000 ms, if the delivery thread takes 300 ms to end,
// CatchUp gets the 700 ms left. Without a prior Start() there is no thread to wait for, and the
// loop is skipped.
bool LiveDelivery::StopWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
    wake_.NotifyAll();
    while (thread_.joinable() && !finished_) {
      // `finished_` is read again after a timeout, as the thread may have ended just as the
      // deadline passed.
      if (!done_.WaitUntil(mutex_, deadline) && !finished_) return false;
    }
  }
  // `finished_` is set as Run() unwinds, so this join is short; without that wait it could block
  // past the deadline.
  if (thread_.joinable()) thread_.join();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return replays_.StopWithin(std::max(left, std::chrono::milliseconds(0)));
}

// Checks the token alone, using nothing but `key_`, so it needs no lock. Whether the account still
// exists is looked up later, in Join.
common::Result<http::LiveUser> LiveDelivery::Authenticate(std::string_view token) const {
  auto verified = auth::VerifyToken(token, key_);
  if (!verified) return std::unexpected(verified.error());
  return http::LiveUser{std::move(verified->user_id), verified->good_through};
}

void LiveDelivery::Subscribe(std::uint64_t id, std::weak_ptr<http::LiveSink> sink, std::string user,
                             std::optional<std::int64_t> since) {
  {
    common::MutexLock lock(mutex_);
    requests_.push_back({Kind::kJoin, id, std::move(sink), std::move(user), since, 0});
  }
  wake_.NotifyAll();  // "ready" should not wait for the poll interval
}

// Does not wake the thread: a departure can wait for the next poll, and Run() does not count it as
// work either.
void LiveDelivery::Unsubscribe(std::uint64_t id) {
  common::MutexLock lock(mutex_);
  requests_.push_back({Kind::kLeave, id, {}, {}, {}, 0});
}

void LiveDelivery::Run() {
  // Declared first, so it is destroyed last: `finished_` becomes true on whichever way Run() ends,
  // after the event store and the waiting joins are gone.
  struct Finished {
    LiveDelivery& self;
    ~Finished() {
      common::MutexLock lock(self.mutex_);
      self.finished_ = true;
      self.done_.NotifyAll();
    }
  } finished{*this};
  store::EventStore events(events_);
  // Kept across rounds: when a read fails, the joins already taken stay here and are served by a
  // later round.
  std::vector<Request> joining;
  while (true) {
    bool more = false;
    try {
      Cycle(events, joining, more);
    } catch (const std::exception& e) {
      logging::Printf(kLogLiveFailed, e.what());
    } catch (...) {
      logging::Print(kLogLiveUnknownFault);
    }
    common::MutexLock lock(mutex_);
    // Tested before `more`, so that a long run of full batches cannot put off a stop.
    if (stopping_) return;
    if (more) continue;
    // Fixed before the loop, so that wakeups without work do not lengthen the poll interval.
    const auto deadline = std::chrono::steady_clock::now() + options_.poll_interval;
    auto is_work = [](const Request& r) { return r.kind != Kind::kLeave; };
    while (!stopping_ && std::none_of(requests_.begin(), requests_.end(), is_work)) {
      if (!wake_.WaitUntil(mutex_, deadline)) break;
    }
    if (stopping_) return;
  }
}

// One round: take new and ended subscriptions, read and hand out new
// events, then serve the new subscriptions from the point just read.
void LiveDelivery::Cycle(store::EventStore& events, std::vector<Request>& joining, bool& more) {
  TakeRequests(joining);
  // The first round starts at the newest event rather than at the start of the table. Until that
  // read succeeds nobody joins, since Join and StartFor need a cursor.
  if (!cursor_) {
    auto newest = events.Newest();
    if (!newest) {
      logging::Printf(kLogLiveReadEvents, newest.error().Text());
      // `mutex_` is not held here, so other threads can still queue requests; a stop waits out the
      // rest of the pause.
      std::this_thread::sleep_for(kRetryPause);
      return;
    }
    cursor_ = *newest;
  }
  auto batch = events.ReadAfter(*cursor_, kBatch);
  if (!batch) {
    logging::Printf(kLogLiveReadEvents, batch.error().Text());
    std::this_thread::sleep_for(kRetryPause);
    return;
  }
  if (!batch->empty()) {
    FanOut(events, *batch);
    // Moves on even when FanOut could not read the members: it has then dropped all connections,
    // and their clients resume from their own position.
    cursor_ = batch->back().seq;
    more = batch->size() == kBatch;
  }
  // Must come after the cursor has moved. With the cursor at 100, a client resuming from 90 is
  // replayed 91 to 100, and its first live event is 101 or later.
  if (!joining.empty()) Join(events, joining);
  CheckAccounts(events);
  Cleanup(events);
}

void LiveDelivery::TakeRequests(std::vector<Request>& joining) {
  std::vector<Request> taken;
  {
    common::MutexLock lock(mutex_);
    // Swapping keeps the lock short; the requests are then handled in arrival order without it.
    taken.swap(requests_);
  }
  for (auto& r : taken) {
    if (r.kind == Kind::kJoin) {
      joining.push_back(std::move(r));
      continue;
    }
    if (r.kind != Kind::kLeave) {
      Replayed(r);
      continue;
    }
    // A connection that leaves before it was served exists only in `joining`; removing it there
    // keeps Join from registering it after its departure.
    auto waiting = std::find_if(joining.begin(), joining.end(),
                                [&](const Request& j) { return j.id == r.id; });
    if (waiting != joining.end()) {
      joining.erase(waiting);
    } else {
      Leave(r.id);
    }
  }
}

void LiveDelivery::Leave(std::uint64_t id) {
  auto it = connections_.find(id);
  // An unknown id is normal: the connection may have been refused by Join or dropped by CloseUser
  // before its departure was taken.
  if (it == connections_.end()) return;
  // A report that CatchUp queued before the cancel finds no connection in Replayed and is ignored.
  if (it->second.replaying) replays_.Cancel(id);
  auto& ids = by_user_[it->second.user];
  std::erase(ids, id);
  // A user without connections has no entry, so the keys of `by_user_` are exactly the users
  // CheckAccounts must look up.
  if (ids.empty()) by_user_.erase(it->second.user);
  connections_.erase(it);
}

void LiveDelivery::FanOut(store::EventStore& events, const std::vector<store::Event>& batch) {
  if (connections_.empty()) return;
  std::vector<std::string> chats;
  std::unordered_set<std::string_view> seen;
  for (const auto& e : batch) {
    if (seen.insert(e.chat_id).second) chats.push_back(e.chat_id);
  }
  auto members = events.MembersOf(chats);
  if (!members) {
    // Skipping would lose events: the connections are closed instead, and
    // their clients resume from what they have.
    logging::Printf(kLogLiveReadMembers, members.error().Text());
    for (auto& [id, c] : connections_) {
      if (c.replaying) replays_.Cancel(id);
      if (auto sink = c.sink.lock()) {
        sink->Close(http::kCloseTryLater, std::string(kCloseReasonTryLater));
      }
    }
    // Cleared as a whole, because Leave() would erase from the map that the loop above walks.
    connections_.clear();
    by_user_.clear();
    return;
  }
  // Collects the frames per connection, so that each one gets a single Send for the whole batch.
  std::unordered_map<std::uint64_t, std::vector<http::Frame>> out;
  for (const auto& e : batch) {
    auto chat = members->find(e.chat_id);
    if (chat == members->end()) continue;
    http::Frame frame;
    for (const auto& user : chat->second) {
      auto local = by_user_.find(user);
      if (local == by_user_.end()) continue;
      for (std::uint64_t id : local->second) {
        Connection& c = connections_[id];
        // Skips what a connection that joined ahead of the cursor already has: one that resumed
        // from 105 while the cursor was at 100 is not given 101 to 105.
        if (e.seq <= c.last_seq) continue;
        // The text is built for the first recipient and shared by the rest; an event with no
        // recipient here costs no formatting.
        if (!frame) {
          std::string text = store::EventFrame(e);
          if (text.empty()) break;
          frame = std::make_shared<const std::string>(std::move(text));
        }
        c.last_seq = e.seq;
        if (c.replaying) {
          Hold(c, frame);
        } else {
          out[id].push_back(frame);
        }
      }
    }
  }
  std::vector<std::uint64_t> gone;
  for (auto& [id, frames] : out) {
    if (auto sink = connections_[id].sink.lock()) {
      sink->Send(std::move(frames));
    } else {
      gone.push_back(id);
    }
  }
  for (auto id : gone) Leave(id);
}

void LiveDelivery::Join(store::EventStore& events, std::vector<Request>& joining) {
  std::vector<Request> now;
  now.swap(joining);
  std::vector<std::string> users;
  users.reserve(now.size());
  for (const auto& r : now) users.push_back(r.user);
  auto existing = events.ExistingUsers(users);
  // Read only when some request needs them. A failed read leaves them empty: without `oldest`, a
  // client that is behind gets a resync; without `newest`, one that is ahead is taken at its word.
  std::optional<std::int64_t> oldest, newest;
  auto behind = [&](const Request& r) { return r.since && *r.since < *cursor_; };
  auto ahead = [&](const Request& r) { return r.since && *r.since > *cursor_; };
  if (existing && std::any_of(now.begin(), now.end(), behind)) {
    if (auto read = events.Oldest()) oldest = *read;
  }
  if (existing && std::any_of(now.begin(), now.end(), ahead)) {
    if (auto read = events.Newest()) newest = *read;
  }
  std::unordered_set<std::string> known;
  if (existing) known.insert(existing->begin(), existing->end());
  for (auto& r : now) {
    auto sink = r.sink.lock();
    if (!sink) continue;
    if (!existing) {
      logging::Printf(kLogLiveReadUsers, existing.error().Text());
      sink->Close(http::kCloseTryLater, std::string(kCloseReasonTryLater));
      continue;
    }
    if (!known.contains(r.user)) {
      sink->Close(http::kClosePolicy, std::string(kCloseReasonInvalidToken));
      continue;
    }
    Opening start = StartFor(r.since, oldest, newest);
    std::vector<std::string> frames{store::ReadyFrame(*cursor_)};
    if (start.resync) frames.push_back(store::ResyncFrame());
    // Sent before the job is added below, because CatchUp sends from its own thread and its frames
    // must not overtake "ready".
    sink->Send(Shared(std::move(frames)));
    Connection& c = connections_[r.id];
    c.sink = r.sink;
    c.user = r.user;
    c.last_seq = start.last;
    c.replaying = start.replay;
    by_user_[r.user].push_back(r.id);
    if (start.replay) replays_.Add({r.id, r.sink, r.user, *r.since, *cursor_});
  }
}

LiveDelivery::Opening LiveDelivery::StartFor(std::optional<std::int64_t> since,
                                             std::optional<std::int64_t> oldest,
                                             std::optional<std::int64_t> newest) const {
  Opening start{false, false, *cursor_};
  if (!since || *since == *cursor_) return start;
  if (*since > *cursor_) {
    // Past the newest event written, the client cannot have seen it: its
    // state is from elsewhere. Otherwise it was served by a quicker
    // process: skip what it has already.
    if (newest && *since > *newest) {
      start.resync = true;
    } else {
      start.last = *since;
    }
    return start;
  }
  // Events up to the oldest kept one are gone (an empty table keeps none).
  std::int64_t first_kept = oldest && *oldest > 0 ? *oldest : *cursor_ + 1;
  // With the oldest kept event 401, a client at 400 misses nothing and is replayed, while one at
  // 399 has lost event 400 and must resync. The order of the tests matters: a hugely negative
  // `since` ends at the second one, before the subtraction could overflow.
  start.resync =
      !oldest || *since + 1 < first_kept || *cursor_ - *since > options_.max_replay_events;
  start.replay = !start.resync;
  return start;
}

// CatchUp has sent the replay of connection `r.id` through `r.replayed`.
void LiveDelivery::Replayed(const Request& r) {
  auto it = connections_.find(r.id);
  if (it == connections_.end() || !it->second.replaying) return;
  Connection& c = it->second;
  auto sink = c.sink.lock();
  if (r.kind == Kind::kReplayFailed || !sink) {
    // CatchUp has closed it.
    c.replaying = false;
    // With `replaying` cleared, Leave does not cancel a job that has already ended.
    return Leave(r.id);
  }
  if (c.held_dropped) {
    // Every event up to the cursor has gone past this connection: replay
    // those it could not hold, and hold the ones after.
    c.held = {};
    c.held_bytes = 0;
    c.held_dropped = false;
    // If the first replay ended at 100 and the cursor is now at 180, this one covers 101 to 180.
    // `replaying` stays true, so 181 onwards is held again.
    replays_.Add({r.id, c.sink, c.user, r.replayed, *cursor_});
    return;
  }
  c.replaying = false;
  // FanOut runs on this same thread, so no live frame can slip in ahead of the held ones.
  if (!c.held.empty()) sink->Send(std::move(c.held));
  c.held = {};
  c.held_bytes = 0;
}

// Holds frames up to a quarter of the queue bound: 250000 bytes for a bound of 1000000. The first
// frame that does not fit drops them all, and later ones are ignored, since a partly kept list
// would have a gap; Replayed then has the whole span read from the database.
void LiveDelivery::Hold(Connection& c, const http::Frame& frame) {
  if (c.held_dropped) return;
  if (c.held_bytes + frame->size() > options_.connection.max_queue_bytes / 4) {
    c.held = {};
    c.held_bytes = 0;
    c.held_dropped = true;
    return;
  }
  c.held_bytes += frame->size();
  c.held.push_back(frame);
}

void LiveDelivery::CloseUser(const std::string& user, std::string_view reason) {
  auto local = by_user_.find(user);
  if (local == by_user_.end()) return;
  // A copy, because Leave() removes ids from the original list and erases it with the last one.
  std::vector<std::uint64_t> ids = local->second;
  for (std::uint64_t id : ids) {
    if (auto sink = connections_[id].sink.lock()) {
      sink->Close(http::kClosePolicy, std::string(reason));
    }
    Leave(id);
  }
}

void LiveDelivery::CheckAccounts(store::EventStore& events) {
  auto now = std::chrono::steady_clock::now();
  if (by_user_.empty() || now < next_account_check_) return;
  // Set before the lookup, so a failed one is not repeated in every round. Its connections stay
  // open, as a failure does not show that an account is gone.
  next_account_check_ = now + kAccountCheck;
  std::vector<std::string> users;
  users.reserve(by_user_.size());
  for (const auto& [user, ids] : by_user_) users.push_back(user);
  auto existing = events.ExistingUsers(users);
  if (!existing) {
    logging::Printf(kLogLiveReadUsers, existing.error().Text());
    return;
  }
  std::unordered_set<std::string> known(existing->begin(), existing->end());
  for (const auto& user : users) {
    if (!known.contains(user)) CloseUser(user, kCloseReasonAccountGone);
  }
}

void LiveDelivery::Cleanup(store::EventStore& events) {
  auto now = std::chrono::steady_clock::now();
  if (now < next_cleanup_) return;
  auto cutoff =
      common::Now() - std::chrono::duration_cast<std::chrono::milliseconds>(options_.retention);
  auto removed = events.RemoveOlderThan(cutoff, kCleanupBatch);
  if (!removed) {
    logging::Printf(kLogLiveRemoveOld, removed.error().Text());
  }
  // While whole batches go, keep going in small steps between polls.
  bool full = removed && *removed == kCleanupBatch;
  // A full batch of 1000 brings the next removal after a second; a smaller one, or a failure,
  // after a minute. Small steps matter because live events wait while this statement runs.
  next_cleanup_ = now + (full ? std::chrono::seconds(1) : kCleanupEvery);
}

}  // namespace live
