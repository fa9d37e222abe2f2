#include "api/routes.hpp"

#include "api/handlers.hpp"

namespace api {

void BuildRoutes(const Services& s, http::Router& r) {
  auto bind = [&s](void (*handler)(const Services&, http::Context&)) {
    return [&s, handler](http::Context& ctx) { handler(s, ctx); };
  };
  r.Add("POST", "/register", bind(RegisterHandler));
  r.Add("POST", "/login", bind(loginHandler));
  r.Add("GET", "/openapi.json", bind(OpenApiHandler));
  r.Use(bind(AuthMiddlewareHandler));
  r.Add("POST", "/user/info", bind(ReadUserHandler));
  r.Add("POST", "/change_password", bind(changePassword));
  r.Add("POST", "/user/update", bind(UpdateUserHandler));
  r.Add("DELETE", "/user/delete", bind(DeleteUserHandler));
  r.Add("POST", "/user/edit", bind(editUser));
  r.Add("POST", "/user/contact/:id", bind(addContactHandler));
  r.Add("DELETE", "/user/contact/:id", bind(DeleteContactHandler));
  r.Add("GET", "/user/contact", bind(GetUserContactsHandler));
  r.Add("POST", "/send/message", bind(SendMessageHandler));
  r.Add("DELETE", "/delete/message", bind(DeleteMessageHandler));
  r.Add("POST", "/chat/direct", bind(NewDirectChatHandler));
  r.Add("POST", "/chat/group", bind(NewGroupChatHandler));
  r.Add("GET", "/chat/:id", bind(GetChatMessagesHandler));
  r.Add("GET", "/user/chat/list", bind(GetUsersChatsHandler));
}

common::Status RunWebServer(long long port, const Services& services,
                            const http::ServerOptions& options) {
  http::Router router;
  BuildRoutes(services, router);
  http::Server server(router, options);
  if (auto listening = server.Listen(port); !listening) return listening;
  server.Run();
  return {};
}

}  // namespace api
