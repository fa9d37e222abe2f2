// Every endpoint handler and the guard, one per route of the table.
#pragma once

#include "api/services.hpp"
#include "http/context.hpp"

namespace api {

// Lets a request on only with a valid token of a user that still exists.
void AuthMiddlewareHandler(const Services& s, http::Context& ctx);
// True when the middleware refuses the request without reading the
// database (no token, or one that does not check out).
bool GuardRefusesAtOnce(const Services& s, const http::Context& ctx);

void RegisterHandler(const Services& s, http::Context& ctx);
void loginHandler(const Services& s, http::Context& ctx);
void ReadUserHandler(const Services& s, http::Context& ctx);
void changePassword(const Services& s, http::Context& ctx);
void UpdateUserHandler(const Services& s, http::Context& ctx);
void DeleteUserHandler(const Services& s, http::Context& ctx);
void editUser(const Services& s, http::Context& ctx);
void addContactHandler(const Services& s, http::Context& ctx);
void DeleteContactHandler(const Services& s, http::Context& ctx);
void GetUserContactsHandler(const Services& s, http::Context& ctx);
void SendMessageHandler(const Services& s, http::Context& ctx);
void DeleteMessageHandler(const Services& s, http::Context& ctx);
void NewDirectChatHandler(const Services& s, http::Context& ctx);
void NewGroupChatHandler(const Services& s, http::Context& ctx);
void GetChatMessagesHandler(const Services& s, http::Context& ctx);
void GetUsersChatsHandler(const Services& s, http::Context& ctx);
// The API description (open, like register and login).
void OpenApiHandler(const Services& s, http::Context& ctx);

}  // namespace api
