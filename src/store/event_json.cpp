/*
 * Turns store records into JSON text: whole documents such as a chat list, payloads that the store
 * appends as events, and the frames that carry those events. Two styles live side by side. Users,
 * chats and plain messages take their keys from named constants and write a missing time as an
 * object with a flag, while rich messages, summaries and read markers use literal keys, ids as
 * strings and null for what is missing. EventFrame joins the two halves: it wraps or splices a
 * payload built earlier, so the shape of a payload and its branch there must change together.
 */
#include "store/event_json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "store/texts.hpp"
#include "text/json_string.hpp"

namespace store {
namespace {

// Both members are written in either case: an unset time goes out as kZeroTime with the flag
// false, whatever t.time holds. Readers must look at the flag, not the time.
void WriteNullTime(json::Writer& w, const common::NullTime& t) {
  w.BeginObject();
  w.Member(kNullTimeTimeKey, common::Rfc3339(t.valid ? t.time : common::kZeroTime));
  w.Key(kNullTimeValidKey);
  w.Bool(t.valid);
  w.EndObject();
}

}  // namespace

std::string UserJson(const UserTable& u) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member(kRecordIdKey, u.id);
  w.Member(kUserUsernameKey, u.username);
  w.Member(kUserFirstNameKey, u.first_name);
  w.Member(kUserLastNameKey, u.last_name);
  // The key stays but its value is empty text, even when the record holds a password, so nothing
  // stored there leaves through this object.
  w.Member(kUserPasswordKey, std::string_view());
  w.Member(kUserGenderKey, std::int64_t{u.gender});
  w.Member(kUserEmailKey, u.email);
  w.Member(kUserDateOfBirthKey, common::Rfc3339(u.date_of_birth));
  w.Member(kCreatedTimeKey, common::Rfc3339(u.created_time));
  w.Key(kDeletedTimeKey);
  WriteNullTime(w, u.deleted_time);
  w.EndObject();
  return out;
}

std::string ChatJson(const ChatTable& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member(kRecordIdKey, c.id);
  w.Member(kChatRecordNameKey, c.name);
  w.Member(kCreatedTimeKey, common::Rfc3339(c.created_time));
  w.Key(kDeletedTimeKey);
  WriteNullTime(w, c.deleted_time);
  // Widened so that the small integer is written as a number. Store::NewChat sets 0 for a direct
  // chat and 1 for a group.
  w.Member(kChatRecordTypeKey, std::int64_t{c.type});
  w.EndObject();
  return out;
}

// `user_json` and `chat_json` are inserted as they are, without quoting or escaping, so each must
// be one complete JSON value; empty text would leave a key with no value. Taking them ready made
// lets a caller render a shared sender or chat once for several messages.
void WriteMessage(json::Writer& w, const Message& m, std::string_view user_json,
                  std::string_view chat_json) {
  w.BeginObject();
  w.Member(kRecordIdKey, m.id);
  w.Member(kMessageUserIdKey, m.user_table_id);
  w.Key(kMessageUserKey);
  w.Raw(user_json);
  w.Member(kMessageChatIdKey, m.chat_table_id);
  w.Key(kMessageChatKey);
  w.Raw(chat_json);
  w.Member(kMessageContentKey, m.content);
  w.EndObject();
}

std::string MessageJson(const Message& m) {
  std::string out;
  json::Writer w(out);
  // The two temporary strings live until the call returns, which is as long as the views of them
  // are used.
  WriteMessage(w, m, UserJson(m.user_table), ChatJson(m.chat_table));
  return out;
}

std::string MessageDeletedPayload(std::string_view chat_id, std::int64_t message_id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member(kDeletedChatIdKey, chat_id);
  w.Member(kDeletedMessageIdKey, message_id);
  w.EndObject();
  return out;
}

std::string ChatCreatedPayload(std::string_view chat_id, std::string_view chat_name) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member(kChatIdKey, chat_id);
  w.Member(kChatNameKey, chat_name);
  w.EndObject();
  return out;
}

std::string ReadyFrame(std::int64_t seq) { return fmt::format(kReadyFrameFormat, seq); }

std::string ResyncFrame() { return std::string(kResyncFrame); }

namespace {

// Unlike WriteNullTime, an unset time becomes a bare null, and a set one is written in UTC.
void TimeOrNull(json::Writer& w, std::string_view key, const common::NullTime& t) {
  w.Key(key);
  if (t.valid) {
    w.String(common::Rfc3339Utc(t.time));
  } else {
    w.Raw("null");
  }
}

// Zero stands for no marker, as the store's queries read a NULL `read_up_to` as 0. So 42 gives
// "42" in quotes, and 0 gives null.
void IdOrNull(json::Writer& w, std::string_view key, std::int64_t id) {
  w.Key(key);
  if (id > 0) {
    w.String(std::to_string(id));
  } else {
    w.Raw("null");
  }
}

void WriteRichMessage(json::Writer& w, const RichMessage& m) {
  w.BeginObject();
  // Written as text because clients that hold JSON numbers as doubles lose exactness above 2^53.
  w.Member("id", std::to_string(m.id));
  w.Member("chat_id", m.chat_id);
  w.Key("sender");
  w.BeginObject();
  w.Member("id", m.sender_id);
  w.Member("username", m.sender_username);
  w.Member("first_name", m.sender_first_name);
  w.Member("last_name", m.sender_last_name);
  w.EndObject();
  w.Member("content", m.content);
  TimeOrNull(w, "sent_time", m.sent_time);
  TimeOrNull(w, "edited_time", m.edited_time);
  w.EndObject();
}

void WriteChatSummary(json::Writer& w, const ChatSummary& c) {
  w.BeginObject();
  w.Member("id", c.id);
  w.Member("name", c.name);
  // A word here, where ChatJson writes the same distinction as a number.
  w.Member("type", c.direct ? std::string_view("direct") : std::string_view("group"));
  w.Member("members", c.members);
  w.Key("last_message");
  if (c.last_message) {
    const LastMessage& m = *c.last_message;
    w.BeginObject();
    w.Member("id", std::to_string(m.id));
    w.Member("sender_id", m.sender_id);
    w.Member("sender_username", m.sender_username);
    w.Member("preview", m.preview);
    TimeOrNull(w, "sent_time", m.sent_time);
    w.EndObject();
  } else {
    w.Raw("null");
  }
  w.Member("unread", c.unread);
  // Present only when true: the count went over kUnreadCap and `unread` holds the cap instead of
  // the real number. Without the key, `unread` is the count as kept.
  if (c.unread_capped) {
    w.Key("unread_capped");
    w.Bool(true);
  }
  IdOrNull(w, "read_up_to", c.read_up_to);
  // A group has no such key at all; a direct chat always has it, with null when the peer's marker
  // is absent or zero.
  if (c.direct) IdOrNull(w, "peer_read_up_to", c.peer_read_up_to.value_or(0));
  w.EndObject();
}

}  // namespace

std::string RichMessageJson(const RichMessage& m) {
  std::string out;
  json::Writer w(out);
  WriteRichMessage(w, m);
  return out;
}

std::string RichMessagesJson(const std::vector<RichMessage>& messages) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& m : messages) WriteRichMessage(w, m);
  w.EndArray();
  return out;
}

// `next` is written even when there is no value, as null, so the key is present on every page,
// including one with an empty `chats` array.
std::string ChatListJson(const std::vector<ChatSummary>& chats,
                         const std::optional<std::string>& next) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("chats");
  w.BeginArray();
  for (const auto& c : chats) WriteChatSummary(w, c);
  w.EndArray();
  w.Key("next");
  if (next) {
    w.String(*next);
  } else {
    w.Raw("null");
  }
  w.EndObject();
  return out;
}

std::string ReadMarkJson(const ReadMark& mark) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("chat_id", mark.chat_id);
  IdOrNull(w, "read_up_to", mark.read_up_to);
  w.EndObject();
  return out;
}

// `up_to` needs no null case: MarkRead appends this event only after the marker has moved above
// its former value, which is at least 0. EventFrame later strips the outer braces, so this must
// stay a single object.
std::string ChatReadPayload(std::string_view chat_id, std::string_view user_id,
                            std::int64_t up_to) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("chat_id", chat_id);
  w.Member("user_id", user_id);
  w.Member("up_to", std::to_string(up_to));
  w.EndObject();
  return out;
}

std::string SearchHitsJson(const std::vector<SearchHit>& hits) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("results");
  w.BeginArray();
  for (const auto& h : hits) {
    w.BeginObject();
    w.Key("chat");
    w.BeginObject();
    // The chat's id is taken from the message itself, so it appears both here and as the message's
    // `chat_id`.
    w.Member("id", h.message.chat_id);
    w.Member("name", h.chat_name);
    w.EndObject();
    w.Key("message");
    WriteRichMessage(w, h.message);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// The head leaves its object open, and each branch adds its members and the closing brace.
// Payloads are joined in as text without being parsed, so they must already be valid JSON.
std::string EventFrame(const Event& event) {
  std::string_view payload = event.payload;
  std::string head = fmt::format(kEventFrameHeadFormat, text::JsonQuote(event.type), event.seq);
  // A message record carried by the event is rendered afresh and takes precedence over the
  // payload; without one, the next branch embeds the payload.
  if (event.type == kMessageCreated && event.message)
    return head + std::string(kEventMessageMember) + MessageJson(*event.message) + "}";
  if (event.type == kMessageCreated || event.type == kMessageUpdated)
    return head + std::string(kEventMessageMember) + event.payload + "}";
  if (event.type == kChatCreated) return head + std::string(kEventChatMember) + event.payload + "}";
  // These payloads' members go straight into the frame, not under a key of their own. For example,
  // {"chat_id":"c1","user_id":"u1","up_to":"42"} loses its first and last characters, and the
  // three members follow the head. A size of 2 or less, such as {}, has no members to add and is
  // turned away.
  if ((event.type == kMessageDeleted || event.type == kChatRead) && payload.size() > 2 &&
      payload.front() == '{' && payload.back() == '}') {
    return head + std::string(payload.substr(1, payload.size() - 2)) + "}";
  }
  // Empty text means no frame: the type is not handled here, or a delete or read payload was not
  // an object with content. Callers have to test for it.
  return {};
}

}  // namespace store
