// Routes whose handlers have not landed yet answer 501.
#include "api/handlers.hpp"

namespace api {

#define MESSENGER_PENDING(name) \
  void name(const Services&, http::Context& ctx) { ctx.Status(501); }

MESSENGER_PENDING(addContactHandler)
MESSENGER_PENDING(DeleteContactHandler)
MESSENGER_PENDING(GetUserContactsHandler)
MESSENGER_PENDING(SendMessageHandler)
MESSENGER_PENDING(DeleteMessageHandler)
MESSENGER_PENDING(NewDirectChatHandler)
MESSENGER_PENDING(NewGroupChatHandler)
MESSENGER_PENDING(GetChatMessagesHandler)
MESSENGER_PENDING(GetUsersChatsHandler)

}  // namespace api
