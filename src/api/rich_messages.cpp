// GET /chats/:id/messages: a page of a chat's messages in the richer shape;
// POST /edit/message: changing the content of one of the caller's messages.
#include <string>
#include <string_view>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/message_id.hpp"
#include "api/query_params.hpp"
#include "api/texts.hpp"
#include "json/bind.hpp"
#include "store/event_json.hpp"
#include "store/limits.hpp"
#include "store/store.hpp"

namespace api {
namespace {

// The id travels as text and becomes a number only in EditMessageHandler, so a malformed one gets
// its own refusal after the body has bound.
struct EditRequest {
  static constexpr std::string_view kName = "MessageEdit";
  std::string id;
  std::string content;
  template <class F>
  void Fields(F&& f) {
    f("id", id);
    f("content", content);
  }
};

}  // namespace

void GetRichMessagesHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenGetId, IfTokenFails::Then::kStatus403});
  if (!user_id) return;
  // Two layers of optional: an empty outer one means bad page parameters and gives 400, while an
  // empty inner one falls back to a default MessagePage below.
  auto page = PageFromQuery(ctx);
  if (!page) return ctx.Error(400, kInvalidPage);
  std::string chat_id(ctx.Param("id"));
  store::Store store(s.stores);
  // Membership must be settled before the read, because GetRichMessagePage is given only the chat
  // and cannot tell who asks. A failed lookup gives 500; a plain "no" gives 404.
  auto member = store.IsChatMember(*user_id, chat_id);
  if (!member) {
    logging::Printf(kLogGetMessagesFailed, member.error().Text());
    return InternalError(ctx);
  }
  if (!*member) return ctx.Error(404, kChatNotFound);
  auto messages = store.GetRichMessagePage(chat_id, page->value_or(store::MessagePage{}));
  if (!messages) {
    logging::Printf(kLogGetMessagesFailed, messages.error().Text());
    return InternalError(ctx);
  }
  ctx.Json(200, store::RichMessagesJson(*messages));
}

void EditMessageHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenGetId, IfTokenFails::Then::kStatus403});
  if (!user_id) return;
  EditRequest req;
  if (!json::Bind(ctx.Req().body, req)) return ctx.Error(400, kInvalidBody);
  // Length is checked before the id, so a request with both wrong is answered with the length
  // refusal.
  if (auto too_long = store::FirstTooLong({{"content", req.content, store::kMaxMessageChars}})) {
    return ctx.Error(400, *too_long);
  }
  auto id = ParseMessageId(req.id);
  // Text such as "abc" fails to parse, while "0" or "-5" may parse but is still refused with the
  // same 400.
  if (!id || *id <= 0) return ctx.Error(400, kInvalidMessage);
  store::Store store(s.stores);
  // The result has two layers: an error gives 500, an empty value gives 404, and only then is the
  // double dereference below valid.
  auto edited = store.EditMessage(*user_id, *id, req.content);
  if (!edited) {
    logging::Printf(kLogEditMessageFailed, edited.error().Text());
    return InternalError(ctx);
  }
  // Another sender's message is refused like a missing one.
  if (!*edited) return ctx.Error(404, kMessageNotFoundError);
  ctx.Json(200, store::RichMessageJson(**edited));
}

}  // namespace api
