#include "api/routes.hpp"

#include "api/handlers.hpp"

namespace api {

void BuildRoutes(const Deps& s, const http::StaticFiles& web, http::LiveFeed& live,
                 http::Router& r) {
  auto bind = [&s](void (*handler)(const Deps&, http::Context&)) {
    return [&s, handler](http::Context& ctx) { handler(s, ctx); };
  };
  // Routes that read only a few short fields take small bodies. Those that
  // may hash a password wait for a hashing thread on workers of their own.
  constexpr std::size_t kFewFields = 64 * 1024;
  constexpr auto kHashes = http::Lane::kSlow;
  r.Add("POST", "/register", bind(RegisterHandler), kFewFields, kHashes);
  r.Add("POST", "/login", bind(LoginHandler), kFewFields, kHashes);
  r.Add("GET", "/openapi.json", bind(OpenApiHandler));
  auto files = [&web](http::Context& ctx) { web.Serve(ctx); };
  r.AddPrefix("GET", web.Prefix(), files);
  r.AddPrefix("HEAD", web.Prefix(), files);
  r.AddPrefix("*", web.Prefix(), [&web](http::Context& ctx) { web.RefuseMethod(ctx); });
  r.AddLiveFeed("/ws", live);
  auto guard_refuses_at_once = [&s](const http::Context& ctx) {
    return GuardRefusesAtOnce(s, ctx);
  };
  r.Use(bind(AuthMiddlewareHandler), guard_refuses_at_once);
  r.Add("POST", "/user/info", bind(ReadUserHandler));
  r.Add("POST", "/change_password", bind(ChangePasswordHandler), kFewFields, kHashes);
  r.Add("POST", "/user/update", bind(UpdateUserHandler), kFewFields, kHashes);
  r.Add("DELETE", "/user/delete", bind(DeleteUserHandler));
  r.Add("POST", "/user/edit", bind(EditUserHandler), kFewFields);
  r.Add("POST", "/user/contact/:id", bind(AddContactHandler));
  r.Add("DELETE", "/user/contact/:id", bind(DeleteContactHandler));
  r.Add("GET", "/user/contact", bind(GetUserContactsHandler));
  // Its handler checks the token itself and reads the caller's account with
  // the chat: the busiest write makes one read instead of two.
  r.AddWithoutMiddleware("POST", "/send/message", bind(SendMessageHandler), guard_refuses_at_once);
  r.Add("DELETE", "/delete/message", bind(DeleteMessageHandler), kFewFields);
  r.Add("POST", "/chat/direct", bind(NewDirectChatHandler), kFewFields);
  r.Add("POST", "/chat/group", bind(NewGroupChatHandler));
  r.Add("GET", "/chat/:id", bind(GetChatMessagesHandler));
  r.Add("GET", "/user/chat/list", bind(GetUsersChatsHandler));
  r.Add("GET", "/chats", bind(ListChatsHandler));
  r.Add("POST", "/chats/:id/read", bind(MarkReadHandler), kFewFields);
  r.Add("GET", "/chats/:id/messages", bind(GetRichMessagesHandler));
  r.Add("POST", "/edit/message", bind(EditMessageHandler));
  r.Add("GET", "/search", bind(SearchHandler));
}

}  // namespace api
