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

std::vector<http::Frame> Shared(std::vector<std::string> texts) {
  std::vector<http::Frame> frames;
  frames.reserve(texts.size());
  for (auto& t : texts) frames.push_back(std::make_shared<const std::string>(std::move(t)));
  return frames;
}

}  // namespace

LiveDelivery::LiveDelivery(store::Handle events, const auth::TokenKey& key,
                           LiveDeliveryOptions options)
    : events_(events), key_(key), options_(options) {}

LiveDelivery::~LiveDelivery() { Stop(); }

void LiveDelivery::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LiveDelivery::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LiveDelivery::StopWithin(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (thread_.joinable() && !done_.wait_for(lock, timeout, [&] { return finished_; })) {
      return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

common::Result<std::string> LiveDelivery::Authenticate(std::string_view token) const {
  return auth::ValidateToken(token, key_);
}

void LiveDelivery::Subscribe(std::uint64_t id, std::weak_ptr<http::LiveSink> sink, std::string user,
                             std::optional<std::int64_t> since) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({id, std::move(sink), std::move(user), since, false});
  }
  wake_.notify_all();  // "ready" should not wait for the poll interval
}

void LiveDelivery::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  requests_.push_back({id, {}, {}, std::nullopt, true});
}

void LiveDelivery::Run() {
  struct Finished {
    LiveDelivery& self;
    ~Finished() {
      std::lock_guard lock(self.mutex_);
      self.finished_ = true;
      self.done_.notify_all();
    }
  } finished{*this};
  store::EventStore events(events_);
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
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    if (more) continue;
    wake_.wait_for(lock, options_.poll_interval, [&] {
      return stopping_ || std::any_of(requests_.begin(), requests_.end(),
                                      [](const Request& r) { return !r.leave; });
    });
    if (stopping_) return;
  }
}

// One round: take new and ended subscriptions, read and hand out new
// events, then serve the new subscriptions from the point just read.
void LiveDelivery::Cycle(store::EventStore& events, std::vector<Request>& joining, bool& more) {
  TakeRequests(joining);
  if (!cursor_) {
    auto newest = events.Newest();
    if (!newest) {
      logging::Printf(kLogLiveReadEvents, newest.error().Text());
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
    cursor_ = batch->back().seq;
    more = batch->size() == kBatch;
  }
  if (!joining.empty()) Join(events, joining);
  Cleanup(events);
}

void LiveDelivery::TakeRequests(std::vector<Request>& joining) {
  std::vector<Request> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(requests_);
  }
  for (auto& r : taken) {
    if (!r.leave) {
      joining.push_back(std::move(r));
      continue;
    }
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
  if (it == connections_.end()) return;
  auto& ids = by_user_[it->second.user];
  std::erase(ids, id);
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
      if (auto sink = c.sink.lock()) {
        sink->Close(http::kCloseTryLater, std::string(kCloseReasonTryLater));
      }
    }
    connections_.clear();
    by_user_.clear();
    return;
  }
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
        if (e.seq <= c.last_seq) continue;
        if (!frame) {
          std::string text = store::EventFrame(e);
          if (text.empty()) break;
          frame = std::make_shared<const std::string>(std::move(text));
        }
        c.last_seq = e.seq;
        out[id].push_back(frame);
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
  std::optional<std::int64_t> oldest;
  if (existing) {
    for (const auto& r : now) {
      if (r.since && *r.since < *cursor_) {
        auto read = events.Oldest();
        if (read) oldest = *read;
        break;
      }
    }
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
    std::vector<std::string> frames{store::ReadyFrame(*cursor_)};
    std::int64_t last = *cursor_;
    if (r.since && *r.since < *cursor_) {
      if (!CatchUp(events, r, oldest, frames)) {
        sink->Close(http::kCloseTryLater, std::string(kCloseReasonTryLater));
        continue;
      }
    } else if (r.since) {
      // Ahead of this process (it was served by a quicker one): skip what
      // it has already.
      last = *r.since;
    }
    sink->Send(Shared(std::move(frames)));
    connections_[r.id] = Connection{r.sink, r.user, last};
    by_user_[r.user].push_back(r.id);
  }
}

bool LiveDelivery::CatchUp(store::EventStore& events, const Request& r,
                           std::optional<std::int64_t> oldest, std::vector<std::string>& frames) {
  // Events up to the oldest kept one are gone (an empty table keeps none).
  std::int64_t first_kept = oldest && *oldest > 0 ? *oldest : *cursor_ + 1;
  if (!oldest || *r.since + 1 < first_kept) {
    frames.push_back(store::ResyncFrame());
    return true;
  }
  std::int64_t after = *r.since;
  while (true) {
    auto page = events.ReadForUser(r.user, after, *cursor_, kBatch);
    if (!page) {
      logging::Printf(kLogLiveReadEvents, page.error().Text());
      return false;
    }
    for (const auto& e : *page) {
      if (auto text = store::EventFrame(e); !text.empty()) frames.push_back(std::move(text));
    }
    if (page->size() < kBatch) return true;
    after = page->back().seq;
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
  next_cleanup_ = now + (full ? std::chrono::seconds(1) : kCleanupEvery);
}

}  // namespace live
