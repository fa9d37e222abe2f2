#include "api/routes.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "api/handlers.hpp"
#include "api/texts.hpp"
#include "log/log.hpp"

namespace api {
namespace {

// How long the stop waits for the live delivery thread's current round.
constexpr std::chrono::milliseconds kDeliveryStopTime{1000};

}  // namespace

void BuildRoutes(const Services& s, const http::StaticFiles& web, http::Router& r) {
  auto bind = [&s](void (*handler)(const Services&, http::Context&)) {
    return [&s, handler](http::Context& ctx) { handler(s, ctx); };
  };
  // Routes that read only a few short fields take small bodies. Those that
  // may hash a password wait for a hashing thread on workers of their own.
  constexpr std::size_t kFewFields = 64 * 1024;
  constexpr auto kHashes = http::Lane::kSlow;
  r.Add("POST", "/register", bind(RegisterHandler), kFewFields, kHashes);
  r.Add("POST", "/login", bind(loginHandler), kFewFields, kHashes);
  r.Add("GET", "/openapi.json", bind(OpenApiHandler));
  auto files = [&web](http::Context& ctx) { web.Serve(ctx); };
  r.AddPrefix("GET", web.Prefix(), files);
  r.AddPrefix("HEAD", web.Prefix(), files);
  auto guard_refuses_at_once = [&s](const http::Context& ctx) {
    return GuardRefusesAtOnce(s, ctx);
  };
  r.Use(bind(AuthMiddlewareHandler), guard_refuses_at_once);
  r.Add("POST", "/user/info", bind(ReadUserHandler));
  r.Add("POST", "/change_password", bind(changePassword), kFewFields, kHashes);
  r.Add("POST", "/user/update", bind(UpdateUserHandler), kFewFields, kHashes);
  r.Add("DELETE", "/user/delete", bind(DeleteUserHandler));
  r.Add("POST", "/user/edit", bind(editUser), kFewFields);
  r.Add("POST", "/user/contact/:id", bind(addContactHandler));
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
}

common::Status RunWebServer(long long port, const Services& services,
                            const http::ServerOptions& options, const LiveDeliveryOptions& live,
                            db::Database& events_database, const std::string& web_root) {
  const http::StaticFiles web(web_root, "/app/");
  if (!web.RootExists()) {
    logging::Printf(kLogNoWebRoot, web_root);
  }
  http::Router router;
  BuildRoutes(services, web, router);
  auto delivery = std::make_shared<LiveDelivery>(events_database, services.token_key, live);
  http::ServerOptions with_feed = options;
  with_feed.live_feed = delivery;
  http::Server server(router, with_feed);
  if (auto listening = server.Listen(port); !listening) return listening;
  delivery->Start();
  server.Run();
  // The delivery thread posts to the server's connections: it ends first.
  // One blocked on a hung database must not hold the stop past its promise.
  if (!delivery->StopWithin(kDeliveryStopTime)) {
    logging::Print(kLogStopDeliveryBlocked);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace api
