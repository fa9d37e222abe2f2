#include "api/message_json.hpp"

#include <cstdint>

namespace api {
namespace {

void WriteNullTime(json::Writer& w, const common::NullTime& t) {
  w.BeginObject();
  w.Member("Time", common::Rfc3339(t.valid ? t.time : common::kZeroTime));
  w.Key("Valid");
  w.Bool(t.valid);
  w.EndObject();
}

}  // namespace

std::string UserJson(const store::UserTable& u) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("ID", u.id);
  w.Member("Username", u.username);
  w.Member("FirstName", u.first_name);
  w.Member("LastName", u.last_name);
  w.Member("Password", std::string_view());
  w.Member("Gender", std::int64_t{u.gender});
  w.Member("Email", u.email);
  w.Member("DateOfBirth", common::Rfc3339(u.date_of_birth));
  w.Member("CreatedTime", common::Rfc3339(u.created_time));
  w.Key("DeletedTime");
  WriteNullTime(w, u.deleted_time);
  w.EndObject();
  return out;
}

std::string ChatJson(const store::ChatTable& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("ID", c.id);
  w.Member("Name", c.name);
  w.Member("CreatedTime", common::Rfc3339(c.created_time));
  w.Key("DeletedTime");
  WriteNullTime(w, c.deleted_time);
  w.Member("Type", std::int64_t{c.type});
  w.EndObject();
  return out;
}

void WriteMessage(json::Writer& w, const store::Message& m, std::string_view user_json,
                  std::string_view chat_json) {
  w.BeginObject();
  w.Member("ID", m.id);
  w.Member("UserTableID", m.user_table_id);
  w.Key("UserTable");
  w.Raw(user_json);
  w.Member("ChatTableID", m.chat_table_id);
  w.Key("ChatTable");
  w.Raw(chat_json);
  w.Member("Content", m.content);
  w.EndObject();
}

std::string MessageJson(const store::Message& m) {
  std::string out;
  json::Writer w(out);
  WriteMessage(w, m, UserJson(m.user_table), ChatJson(m.chat_table));
  return out;
}

}  // namespace api
