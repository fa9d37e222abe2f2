#include "store/event_json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "store/texts.hpp"
#include "text/json_string.hpp"

namespace store {
namespace {

void WriteNullTime(json::Writer& w, const common::NullTime& t) {
  w.BeginObject();
  w.Member(kNullTimeTimeKey, common::Rfc3339(t.valid ? t.time : common::kZeroTime));
  w.Key(kNullTimeValidKey);
  w.Bool(t.valid);
  w.EndObject();
}

// The members of a message object after its identifier, and its end.
void WriteMessageAfterId(json::Writer& w, const Message& m, std::string_view user_json,
                         std::string_view chat_json) {
  w.Member(kMessageUserIdKey, m.user_table_id);
  w.Key(kMessageUserKey);
  w.Raw(user_json);
  w.Member(kMessageChatIdKey, m.chat_table_id);
  w.Key(kMessageChatKey);
  w.Raw(chat_json);
  w.Member(kMessageContentKey, m.content);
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
  w.Member(kChatRecordTypeKey, std::int64_t{c.type});
  w.EndObject();
  return out;
}

void WriteMessage(json::Writer& w, const Message& m, std::string_view user_json,
                  std::string_view chat_json) {
  w.BeginObject();
  w.Member(kRecordIdKey, m.id);
  WriteMessageAfterId(w, m, user_json, chat_json);
}

Store::AroundId MessageJsonAroundId(const Message& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key(kRecordIdKey);
  const std::size_t gap = out.size();
  w.Raw({});  // the identifier's place
  WriteMessageAfterId(w, m, UserJson(m.user_table), ChatJson(m.chat_table));
  std::string after = out.substr(gap);
  out.resize(gap);
  return {std::move(out), std::move(after)};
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

std::string EventFrame(const Event& event) {
  std::string_view payload = event.payload;
  std::string head = fmt::format(kEventFrameHeadFormat, text::JsonQuote(event.type), event.seq);
  if (event.type == kMessageCreated)
    return head + std::string(kEventMessageMember) + event.payload + "}";
  if (event.type == kChatCreated) return head + std::string(kEventChatMember) + event.payload + "}";
  if (event.type == kMessageDeleted && payload.size() > 2 && payload.front() == '{' &&
      payload.back() == '}') {
    return head + std::string(payload.substr(1, payload.size() - 2)) + "}";
  }
  return {};
}

}  // namespace store
