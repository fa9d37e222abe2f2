// The records of the chat list, read markers, edits and search: what a
// messenger client shows beside the stored rows themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace store {

// Unread counts stop here: a chat with more unread messages shows this
// many and says the count was capped, so a count never reads more than
// this many index entries.
inline constexpr std::int64_t kUnreadCap = 999;

// A message as the richer routes show it.
struct RichMessage {
  std::int64_t id = 0;
  std::string chat_id;
  std::string sender_id;
  std::string sender_username;
  std::string sender_first_name;
  std::string sender_last_name;
  std::string content;
  common::NullTime sent_time;  // unset for messages stored before times were kept
  common::NullTime edited_time;
};

// The newest message of a chat, as its list item shows it.
struct LastMessage {
  std::int64_t id = 0;
  std::string sender_id;
  std::string sender_username;
  std::string preview;  // the first kPreviewCharacters characters
  common::NullTime sent_time;
};
inline constexpr std::size_t kPreviewCharacters = 200;

// Where a page of the chat list starts: after the chat with this activity
// and identifier, in the list's order (newest activity first).
struct ChatCursor {
  std::int64_t activity = 0;
  std::string chat_id;
};

struct ChatSummary {
  std::string id;
  std::string name;  // a direct chat's is the other person's display name
  bool direct = false;
  std::int64_t members = 0;
  std::optional<LastMessage> last_message;
  std::int64_t unread = 0;
  bool unread_capped = false;
  std::int64_t read_up_to = 0;
  std::optional<std::int64_t> peer_read_up_to;  // direct chats only
  ChatCursor position;                          // this item's place in the list
};

// Messages in the caller's chats that hold every word.
struct SearchQuery {
  std::vector<std::string> words;      // at least one, none empty
  std::optional<std::string> chat_id;  // one chat only
  std::size_t limit = 50;
  std::optional<std::int64_t> before;  // only messages older than this one
};

// Words the full-text index cannot find are matched as substrings; when no
// word of a query can use the index, only among this many newest messages
// of the service.
inline constexpr std::int64_t kSubstringScanWindow = 50000;

struct SearchHit {
  RichMessage message;
  std::string chat_name;
};

// What became of a read marker move, and where the marker is now.
enum class ReadOutcome { kMoved, kUnchanged, kNotMember, kNotInChat };
struct ReadMark {
  ReadOutcome outcome = ReadOutcome::kMoved;
  std::string chat_id;  // as stored
  std::int64_t read_up_to = 0;
};

}  // namespace store
