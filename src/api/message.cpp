// Posting a message to one of the requester's chats and deleting one of
// the requester's own messages. The sender is always the requester.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/guard.hpp"
#include "api/handlers.hpp"
#include "api/message_id.hpp"
#include "api/texts.hpp"
#include "json/bind.hpp"
#include "store/limits.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"

namespace api {
namespace {

struct MessageRequest {
  static constexpr std::string_view kName = "Message";
  std::string id;  // delete: the message identifier as decimal text
  std::string chat_id;
  std::string content;
  template <class F>
  void Fields(F&& f) {
    f("id", id);
    f("chatID", chat_id);
    f("content", content);
  }
};

}  // namespace

void SendMessageHandler(const Deps& s, http::Context& ctx) {
  // The guard does not run before this route: its handler checks the token
  // as the guard does, and the store checks the caller's account together
  // with the membership as it writes, in one round trip. The guard's
  // answers still come before the request's own.
  auto token = GuardToken(s, ctx);
  if (!token) return;
  MessageRequest req;
  const bool bound = json::Bind(ctx.Req().body, req).has_value();
  auto too_long = bound ? store::FirstTooLong({{"content", req.content, store::kMaxMessageChars}})
                        : std::nullopt;
  store::Store store(s.stores);
  if (!bound || too_long) {
    auto caller = store.ReadUser(token->user_id);
    if (!GuardAccount(ctx, caller)) return;
    if (!BindOrLog(ctx, req, kLogPostBodyUnbound)) return;
    return ctx.Error(400, *too_long);
  }
  auto posted = store.PostMessage(token->user_id, req.chat_id, req.content);
  if (!posted) {
    logging::Printf(kLogMessageFailed, posted.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, posted.error())) return;
    return ctx.Status(400);
  }
  switch (*posted) {
    case store::Store::PostOutcome::kNoAccount:
      // Logged as the guard logs an account it cannot find.
      return RefuseUnreadAccount(
          ctx, common::Error::Wrap(store::kReadUserFailed, common::NotFoundError()));
    case store::Store::PostOutcome::kNotMember:
      logging::Printf(kLogNotChatMember, token->user_id, req.chat_id);
      return ctx.Status(400);
    case store::Store::PostOutcome::kPosted:
      break;
  }
  ctx.Message(200, kMessageSentAnswer);
}

void DeleteMessageHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenGetId, IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  MessageRequest req;
  if (!BindOrLog(ctx, req, kLogBodyUnbound)) return;
  auto id = ParseMessageId(req.id);
  if (!id) {
    logging::Printf(kLogMessageIdInvalid, id.error().Text());
    return ctx.Text(400, kMessageIdInvalid);
  }
  store::Store store(s.stores);
  // Ownership test: another sender's message is refused like a missing one.
  auto message = store.GetUserMessage(*id, *user_id);
  if (!message) {
    logging::Printf(kLogMessageNotFound, message.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, message.error())) return;
    return ctx.Text(400, kMessageNotFound);
  }
  if (auto deleted = store.DeleteMessage(*message); !deleted) {
    logging::Printf(kLogMessageFailed, deleted.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, deleted.error())) return;
    return ctx.Status(400);
  }
  ctx.Message(200, kMessageDeletedAnswer);
}

}  // namespace api
