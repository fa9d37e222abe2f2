// Routes whose handlers have not landed yet answer 501.
#include "api/handlers.hpp"

namespace api {

#define MESSENGER_PENDING(name) \
  void name(const Services&, http::Context& ctx) { ctx.Status(501); }

}  // namespace api
