// The event log (table `events`): one row per change that live clients are
// told about, written in the same transaction as the change, so a committed
// change always has its event and a rolled-back one never has.
//
// Sequence numbers come from the single row of `event_sequence`, taken as
// the last statement of each writing transaction. Its row lock makes the
// writers commit in sequence order, so a reader that has seen event n has
// already been able to see every event before n: there are no holes to
// wait for. Old events are removed from the oldest up, never in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/session.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"

namespace store {

struct Event {
  std::int64_t seq = 0;
  std::string type;
  std::string chat_id;
  std::string payload;  // JSON text; its meaning depends on the type
  // A post's message, read with its event: its JSON, the payload, is made
  // only when the event is sent to someone.
  std::optional<Message> message;
};

namespace detail {
// Takes the next sequence number into LAST_INSERT_ID(), locking the sequence
// row until the commit.
inline constexpr std::string_view kTakeEventSeq =
    "INSERT INTO `event_sequence` (`id`,`last`) VALUES ('events', LAST_INSERT_ID(1)) "
    "ON DUPLICATE KEY UPDATE `last` = LAST_INSERT_ID(`last` + 1)";
// The event row numbered by kTakeEventSeq; `{}` takes the type, chat id,
// payload and time values.
inline constexpr std::string_view kInsertEventFormat =
    "INSERT INTO `events` (`seq`,`type`,`chat_id`,`payload`,`created_time`) "
    "VALUES (LAST_INSERT_ID(),{})";
}  // namespace detail

// Appends one event. REQUIRES: inside the transaction of the change it
// describes, as that transaction's last statement.
common::Status AppendEvent(db::Session& session, std::string_view type, std::string_view chat_id,
                           std::string_view payload);

// Reads for the process that hands events to its connections.
class EventStore {
 public:
  // Keeps one connection of `database` for as long as it lives.
  explicit EventStore(db::Database& database) : owned_(database.NewSession()), session_(*owned_) {}
  explicit EventStore(const Handle& handle) : EventStore(handle.Database()) {}
  explicit EventStore(db::Session& session) : session_(session) {}
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // The sequence number of the newest event ever written (0 before any).
  common::Result<std::int64_t> Newest();
  // The oldest event still kept, or 0 when none is.
  common::Result<std::int64_t> Oldest();
  // The readers below turn a post's stored event into the
  // "message.created" event clients know, its message (with sender and
  // chat) read in the same statement as it is now. The event of a message
  // deleted since keeps its stored form, which has no frame.
  //
  // Events with seq > `after`, oldest first, at most `limit`.
  common::Result<std::vector<Event>> ReadAfter(std::int64_t after, std::size_t limit);
  // Events with `after` < seq <= `upto` about chats `user_id` is a member
  // of, oldest first, at most `limit`.
  common::Result<std::vector<Event>> ReadForUser(std::string_view user_id, std::int64_t after,
                                                 std::int64_t upto, std::size_t limit);
  // The distinct members of each of `chat_ids`, keyed by the chat id as
  // stored.
  using Members = std::unordered_map<std::string, std::vector<std::string>>;
  common::Result<Members> MembersOf(const std::vector<std::string>& chat_ids);
  // Which of `user_ids` still have an account.
  common::Result<std::vector<std::string>> ExistingUsers(const std::vector<std::string>& user_ids);
  // Removes up to `batch` of the oldest events created before `cutoff`;
  // returns how many went. Any process may do it at any time.
  common::Result<std::size_t> RemoveOlderThan(common::Time cutoff, std::size_t batch);

 private:
  std::optional<db::Session> owned_;
  db::Session& session_;
};

}  // namespace store
