// Opening direct and group chats and listing the requester's chats.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/message_json.hpp"
#include "json/writer.hpp"
#include "store/limits.hpp"
#include "store/store.hpp"

namespace api {
namespace {

struct DirectChatRequest {
  static constexpr std::string_view kName = "DirectChatRequest";
  std::string user_id;  // the other user's username, whatever the field's name
  template <class F>
  void Fields(F&& f) {
    f("username", user_id);
  }
};

// A listed group member in the shape of a stored user row. Only the
// username is used; the other members are bound so that a wrong type still
// refuses the body.
struct GroupMemberForm {
  static constexpr std::string_view kName = "UserTable";
  std::string id;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string password;
  std::int8_t gender = 0;
  std::string email;
  common::Time date_of_birth = common::kZeroTime;
  common::Time created_time = common::kZeroTime;
  common::NullTime deleted_time;
  template <class F>
  void Fields(F&& f) {
    f("ID", id);
    f("Username", username);
    f("FirstName", first_name);
    f("LastName", last_name);
    f("Password", password);
    f("Gender", gender);
    f("Email", email);
    f("DateOfBirth", date_of_birth);
    f("CreatedTime", created_time);
    f("DeletedTime", deleted_time);
  }
};

struct GroupChatRequest {
  static constexpr std::string_view kName = "GroupChatRequest";
  std::string chat_name;
  std::vector<GroupMemberForm> users;
  template <class F>
  void Fields(F&& f) {
    f("chatName", chat_name);
    f("users", users);
  }
};

// The requester must be one of the listed members.
bool validUser(const std::vector<store::UserTable>& members, std::string_view user_id) {
  return std::any_of(members.begin(), members.end(),
                     [&](const store::UserTable& u) { return u.id == user_id; });
}

}  // namespace

void NewDirectChatHandler(const Services& s, http::Context& ctx) {
  DirectChatRequest req;
  if (!BindOrLog(ctx, req, "failed to bind json, ")) return;
  const std::string host_id =
      *s.Caller(ctx, {"failed to find user by token: ", IfTokenFails::Then::kGoOnAsNobody});
  store::Store store(s.database);

  // A failed read leaves an empty row, whose identifier the chat store
  // refuses; the answer below then says which side was missing.
  store::UserTable destination, host;
  bool destination_missing = false;
  if (auto row = store.ReadUserByUsername(req.user_id)) {
    destination = std::move(*row);
  } else {
    logging::Printf("failed to read user: {}", row.error().Text());
    destination_missing = row.error().Is(common::ErrorKind::kNotFound);
  }
  if (auto row = store.ReadUser(host_id)) {
    host = std::move(*row);
  } else {
    logging::Printf("failed to read user: {}", row.error().Text());
  }

  auto chat_id = store.NewChat("", store::Direct, {host, destination}, s.ids);
  if (!chat_id) {
    logging::Print("failed to create chat, " + chat_id.error().Text());
    // A user deleted after being read is refused by the membership's key.
    if (destination_missing || chat_id.error().Is(common::ErrorKind::kForeignKey)) {
      return ctx.Error(400, "user not found");
    }
    if (!host.id.empty() && host.id == destination.id) {
      return ctx.Error(400, "cannot open a direct chat with yourself");
    }
    return InternalError(ctx);
  }
  logging::Print("direct chat created");
  ctx.Text(200, *chat_id);
}

void NewGroupChatHandler(const Services& s, http::Context& ctx) {
  GroupChatRequest req;
  if (!BindOrLog(ctx, req, "failed to bind json, ")) return;
  if (auto too_long =
          store::FirstTooLong({{"chatName", req.chat_name, store::kMaxChatNameChars}})) {
    return ctx.Error(400, *too_long);
  }
  if (req.users.size() > store::kMaxGroupMembers) return ctx.Error(400, "too many members");
  const std::string requester =
      *s.Caller(ctx, {"failed to find user by token: ", IfTokenFails::Then::kGoOnAsNobody});
  store::Store store(s.database);

  std::vector<std::string> usernames;
  usernames.reserve(req.users.size());
  for (auto& u : req.users) usernames.push_back(std::move(u.username));
  // Every member as stored under its username, in the listed order; one
  // unknown name stops the request before anything is written.
  auto members = store.ReadUsersByUsernames(usernames);
  if (!members) {
    logging::Printf("failed to read user: {}", members.error().Text());
    if (members.error().Is(common::ErrorKind::kNotFound)) return ctx.Error(400, "user not found");
    return InternalError(ctx);
  }
  if (!validUser(*members, requester)) {
    logging::Print("you're not allowed");
    return ctx.Text(400, "Invalid token");
  }
  logging::Print(req.chat_name);
  auto chat_id = store.NewChat(req.chat_name, store::Group, *members, s.ids);
  if (!chat_id) {
    logging::Printf("failed to create chat: {}", chat_id.error().Text());
    // A member deleted their account after it was read: nothing was stored.
    if (chat_id.error().Is(common::ErrorKind::kForeignKey)) return ctx.Error(400, "user not found");
    return InternalError(ctx);
  }
  ctx.Text(200, *chat_id);
}

void GetUsersChatsHandler(const Services& s, http::Context& ctx) {
  const std::string user_id =
      *s.Caller(ctx, {"failed to find user by token: ", IfTokenFails::Then::kGoOnAsNobody});
  store::Store store(s.database);
  auto members = store.GetUsersChatMembers(user_id);
  if (!members) {
    logging::Printf("failed to get users chats: {}", members.error().Text());
    return InternalError(ctx);
  }
  auto pairs = store::GetUsersChatIDAndChatName(*members);
  if (!pairs) {
    // No chats is a normal state, answered as an empty list.
    logging::Printf("failed to get users chats: {}", pairs.error().Text());
    return ctx.Json(200, "[]");
  }
  std::string body;
  json::Writer w(body);
  w.BeginArray();
  for (const auto& p : *pairs) {
    w.BeginObject();
    w.Member("ChatID", p.chat_id);
    w.Member("ChatName", p.chat_name);
    w.EndObject();
  }
  w.EndArray();
  ctx.Json(200, std::move(body));
}

}  // namespace api
