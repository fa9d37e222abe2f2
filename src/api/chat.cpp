// Opening direct and group chats and listing the requester's chats.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/texts.hpp"
#include "json/writer.hpp"
#include "store/event_json.hpp"
#include "store/limits.hpp"
#include "store/store.hpp"

namespace api {
namespace {

struct DirectChatRequest {
  static constexpr std::string_view kName = "DirectChatRequest";
  std::string username;  // the other user's
  template <class F>
  void Fields(F&& f) {
    f("username", username);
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
    f(kRecordIdKey, id);
    f(kUserUsernameKey, username);
    f(kUserFirstNameKey, first_name);
    f(kUserLastNameKey, last_name);
    f(kUserPasswordKey, password);
    f(kUserGenderKey, gender);
    f(kUserEmailKey, email);
    f(kUserDateOfBirthKey, date_of_birth);
    f(kCreatedTimeKey, created_time);
    f(kDeletedTimeKey, deleted_time);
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

// True when `user_id` is one of the listed members.
bool IsAmong(const std::vector<store::UserTable>& members, std::string_view user_id) {
  return std::any_of(members.begin(), members.end(),
                     [&](const store::UserTable& u) { return u.id == user_id; });
}

}  // namespace

void NewDirectChatHandler(const Deps& s, http::Context& ctx) {
  DirectChatRequest req;
  if (!BindOrLog(ctx, req, kLogChatBodyUnbound)) return;
  const std::string host_id =
      *Caller(s, ctx, {kLogTokenUserNotFound, IfTokenFails::Then::kGoOnAsNobody});
  store::Store store(s.stores);

  // A failed read leaves an empty row, whose identifier the chat store
  // refuses; the answer below then says which side was missing.
  store::UserTable destination, host;
  bool destination_missing = false;
  if (auto row = store.ReadUserByUsername(req.username)) {
    destination = std::move(*row);
  } else {
    logging::Printf(kLogReadUserFailed, row.error().Text());
    destination_missing = row.error().Is(common::ErrorKind::kNotFound);
  }
  if (auto row = store.ReadUser(host_id)) {
    host = std::move(*row);
  } else {
    logging::Printf(kLogReadUserFailed, row.error().Text());
  }

  auto chat_id = store.NewChat("", store::Direct, {host, destination}, s.ids);
  if (!chat_id) {
    logging::Print(std::string(kLogCreateChatFailedComma) + chat_id.error().Text());
    // A user deleted after being read is refused by the membership's key.
    if (destination_missing || chat_id.error().Is(common::ErrorKind::kForeignKey)) {
      return ctx.Error(400, kUserNotFound);
    }
    if (!host.id.empty() && host.id == destination.id) {
      return ctx.Error(400, kSelfDirectChat);
    }
    return InternalError(ctx);
  }
  logging::Print(kLogDirectChatCreated);
  ctx.Text(200, *chat_id);
}

void NewGroupChatHandler(const Deps& s, http::Context& ctx) {
  GroupChatRequest req;
  if (!BindOrLog(ctx, req, kLogChatBodyUnbound)) return;
  if (auto too_long =
          store::FirstTooLong({{"chatName", req.chat_name, store::kMaxChatNameChars}})) {
    return ctx.Error(400, *too_long);
  }
  if (req.users.size() > store::kMaxGroupMembers) return ctx.Error(400, kTooManyMembers);
  const std::string requester =
      *Caller(s, ctx, {kLogTokenUserNotFound, IfTokenFails::Then::kGoOnAsNobody});
  store::Store store(s.stores);

  std::vector<std::string> usernames;
  usernames.reserve(req.users.size());
  for (auto& u : req.users) usernames.push_back(std::move(u.username));
  // Every member as stored under its username, in the listed order; one
  // unknown name stops the request before anything is written.
  auto members = store.ReadUsersByUsernames(usernames);
  if (!members) {
    logging::Printf(kLogReadUserFailed, members.error().Text());
    if (members.error().Is(common::ErrorKind::kNotFound)) return ctx.Error(400, kUserNotFound);
    return InternalError(ctx);
  }
  if (!IsAmong(*members, requester)) {
    logging::Print(kLogGroupRequesterNotListed);
    return ctx.Text(400, kGroupRequesterNotListed);
  }
  logging::Print(req.chat_name);
  auto chat_id = store.NewChat(req.chat_name, store::Group, *members, s.ids);
  if (!chat_id) {
    logging::Printf(kLogCreateChatFailed, chat_id.error().Text());
    // A member deleted their account after it was read: nothing was stored.
    if (chat_id.error().Is(common::ErrorKind::kForeignKey)) return ctx.Error(400, kUserNotFound);
    return InternalError(ctx);
  }
  ctx.Text(200, *chat_id);
}

void GetUsersChatsHandler(const Deps& s, http::Context& ctx) {
  const std::string user_id =
      *Caller(s, ctx, {kLogTokenUserNotFound, IfTokenFails::Then::kGoOnAsNobody});
  store::Store store(s.stores);
  auto members = store.GetUsersChatMembers(user_id);
  if (!members) {
    logging::Printf(kLogUsersChatsFailed, members.error().Text());
    return InternalError(ctx);
  }
  auto pairs = store::GetUsersChatIDAndChatName(*members);
  if (!pairs) {
    // No chats is a normal state, answered as an empty list.
    logging::Printf(kLogUsersChatsFailed, pairs.error().Text());
    return ctx.Json(200, std::string(kEmptyChatList));
  }
  std::string body;
  json::Writer w(body);
  w.BeginArray();
  for (const auto& p : *pairs) {
    w.BeginObject();
    w.Member(store::kChatIdKey, p.chat_id);
    w.Member(store::kChatNameKey, p.chat_name);
    w.EndObject();
  }
  w.EndArray();
  ctx.Json(200, std::move(body));
}

}  // namespace api
