// Every endpoint handler and the guard, one per route of the table.
#pragma once

#include "api/deps.hpp"
#include "http/context.hpp"

namespace api {

// Lets a request on only with a valid token of a user that still exists.
void AuthMiddlewareHandler(const Deps& s, http::Context& ctx);
// True when the middleware refuses the request without reading the
// database (no token, or one that does not check out).
bool GuardRefusesAtOnce(const Deps& s, const http::Context& ctx);

void RegisterHandler(const Deps& s, http::Context& ctx);
void LoginHandler(const Deps& s, http::Context& ctx);
void ReadUserHandler(const Deps& s, http::Context& ctx);
void ChangePasswordHandler(const Deps& s, http::Context& ctx);
void UpdateUserHandler(const Deps& s, http::Context& ctx);
void DeleteUserHandler(const Deps& s, http::Context& ctx);
void EditUserHandler(const Deps& s, http::Context& ctx);
void AddContactHandler(const Deps& s, http::Context& ctx);
void DeleteContactHandler(const Deps& s, http::Context& ctx);
void GetUserContactsHandler(const Deps& s, http::Context& ctx);
void SendMessageHandler(const Deps& s, http::Context& ctx);
void DeleteMessageHandler(const Deps& s, http::Context& ctx);
void NewDirectChatHandler(const Deps& s, http::Context& ctx);
void NewGroupChatHandler(const Deps& s, http::Context& ctx);
void GetChatMessagesHandler(const Deps& s, http::Context& ctx);
void GetUsersChatsHandler(const Deps& s, http::Context& ctx);
// The chat list, read markers, edits, richer message pages and search.
void ListChatsHandler(const Deps& s, http::Context& ctx);
void MarkReadHandler(const Deps& s, http::Context& ctx);
void GetRichMessagesHandler(const Deps& s, http::Context& ctx);
void EditMessageHandler(const Deps& s, http::Context& ctx);
void SearchHandler(const Deps& s, http::Context& ctx);
// The API description (open, like register and login).
void OpenApiHandler(const Deps& s, http::Context& ctx);

}  // namespace api
