// GET /chats: the caller's chats, most recent activity first, a page at a
// time; POST /chats/:id/read: moving the caller's read marker in a chat.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/message_id.hpp"
#include "api/query_params.hpp"
#include "api/texts.hpp"
#include "auth/base64url.hpp"
#include "json/bind.hpp"
#include "store/event_json.hpp"
#include "store/store.hpp"

namespace api {
namespace {

constexpr std::int64_t kMaxChatsLimit = 200;
constexpr std::int64_t kDefaultChatsLimit = 50;

// The cursor is the last item's place, "<activity>:<chat id>", in
// base64url, so that clients treat it as a token rather than build one.
std::string CursorText(const store::ChatCursor& c) {
  // The number comes first because it can't contain a colon, so the first colon ends it whatever
  // the chat identifier holds.
  return auth::Base64UrlEncode(std::to_string(c.activity) + ":" + c.chat_id);
}

// Reverses CursorText: "1700:ab:c" gives activity 1700 and chat "ab:c". Text that doesn't decode,
// lacks a colon or starts with one gives nullopt. An empty chat identifier, as in "1700:", is
// accepted here.
std::optional<store::ChatCursor> ParseCursor(std::string_view text) {
  auto decoded = auth::Base64UrlDecode(text);
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto activity = ParseBound(std::string_view(*decoded).substr(0, colon), 0, INT64_MAX);
  if (!activity) return std::nullopt;
  return store::ChatCursor{*activity, decoded->substr(colon + 1)};
}

struct ReadRequest {
  static constexpr std::string_view kName = "ReadMarker";
  std::string up_to;
  template <class F>
  void Fields(F&& f) {
    f("up_to", up_to);
  }
};

}  // namespace

// Answers one page. A client passes the cursor from one answer as `before` to get the next page; a
// malformed limit or cursor is refused before the store is opened.
void ListChatsHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenGetId, IfTokenFails::Then::kStatus403});
  // Caller has already set the 403.
  if (!user_id) return;
  std::int64_t limit = kDefaultChatsLimit;
  if (auto text = ctx.Query("limit")) {
    auto n = ParseBound(*text, 1, kMaxChatsLimit);
    if (!n) return ctx.Error(400, kInvalidPage);
    limit = *n;
  }
  // The list runs from newest to oldest, so what is "before" the cursor in time comes after it in
  // the list.
  std::optional<store::ChatCursor> after;
  if (auto text = ctx.Query("before")) {
    after = ParseCursor(*text);
    if (!after) return ctx.Error(400, kInvalidPage);
  }
  store::Store store(s.stores);
  auto chats = store.ListChats(*user_id, static_cast<std::size_t>(limit), after);
  if (!chats) {
    logging::Printf(kLogListChatsFailed, chats.error().Text());
    return InternalError(ctx);
  }
  std::optional<std::string> next;
  // A full page may have more behind it, so it carries a cursor; a shorter one is the last. With
  // exactly 50 chats and limit 50, the client gets a cursor although no older chat is left. The
  // lower bound of 1 on limit means a full page is never empty, which back() relies on.
  if (static_cast<std::int64_t>(chats->size()) == limit) next = CursorText(chats->back().position);
  ctx.Json(200, store::ChatListJson(*chats, next));
}

void MarkReadHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenGetId, IfTokenFails::Then::kStatus403});
  if (!user_id) return;
  ReadRequest req;
  if (!json::Bind(ctx.Req().body, req)) return ctx.Error(400, kInvalidBody);
  auto up_to = ParseMessageId(req.up_to);
  // Text that is no identifier, zero and negative numbers are all refused before the store is
  // asked.
  if (!up_to || *up_to <= 0) return ctx.Error(400, kInvalidMessage);
  store::Store store(s.stores);
  auto moved = store.MarkRead(*user_id, ctx.Param("id"), *up_to);
  if (!moved) {
    logging::Printf(kLogMarkReadFailed, moved.error().Text());
    return InternalError(ctx);
  }
  // A marker that did not move is still a success, so a client may repeat the request and get 200
  // again.
  switch (moved->outcome) {
    case store::ReadOutcome::kNotMember:
      return ctx.Error(404, kChatNotFound);
    case store::ReadOutcome::kNotInChat:
      return ctx.Error(400, kInvalidMessage);
    case store::ReadOutcome::kMoved:
    case store::ReadOutcome::kUnchanged:
      return ctx.Json(200, store::ReadMarkJson(*moved));
  }
}

}  // namespace api
