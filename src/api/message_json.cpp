/*
 * Writes users, chats and messages as JSON objects. The user and chat texts are made first and put
 * into the message as raw JSON, so a caller with many messages can make each text once and reuse
 * it. Both ways of building a message share one helper for what follows the identifier, which
 * keeps their members and order alike.
 */
#include "api/message_json.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "api/texts.hpp"

namespace api {
namespace {

// Writes the object even when no time is set: the zero time fills the first member and the flag is
// false, so clients must look at the flag before using the time.
void WriteNullTime(json::Writer& w, const common::NullTime& t) {
  w.BeginObject();
  w.Member(kNullTimeTimeKey, common::Rfc3339(t.valid ? t.time : common::kZeroTime));
  w.Key(kNullTimeValidKey);
  w.Bool(t.valid);
  w.EndObject();
}

// The members of a message object after its identifier, and its end.
void WriteMessageAfterId(json::Writer& w, const store::Message& m, std::string_view user_json,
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

std::string UserJson(const store::UserTable& u) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member(kRecordIdKey, u.id);
  w.Member(kUserUsernameKey, u.username);
  w.Member(kUserFirstNameKey, u.first_name);
  w.Member(kUserLastNameKey, u.last_name);
  // The key stays in the object with an empty value; the row's digest is not copied.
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

std::string ChatJson(const store::ChatTable& c) {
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

void WriteMessage(json::Writer& w, const store::Message& m, std::string_view user_json,
                  std::string_view chat_json) {
  w.BeginObject();
  w.Member(kRecordIdKey, m.id);
  WriteMessageAfterId(w, m, user_json, chat_json);
}

store::Store::AroundId MessageJsonAroundId(const store::Message& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key(kRecordIdKey);
  const std::size_t gap = out.size();
  // Gives the key an empty value, so the writer is not left with a key waiting when the next
  // member comes.
  w.Raw({});  // the identifier's place
  WriteMessageAfterId(w, m, UserJson(m.user_table), ChatJson(m.chat_table));
  // The tail must be copied before the text is cut at the gap, or it would be lost.
  std::string after = out.substr(gap);
  out.resize(gap);
  return {std::move(out), std::move(after)};
}

}  // namespace api
