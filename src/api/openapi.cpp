// GET /openapi.json: the API description, open to everyone. The bytes are
// made from docs/openapi.yaml when the server is built, so what is served
// is always the document that the repository holds.
#include "api/handlers.hpp"
#include "api/openapi_document.hpp"

namespace api {

void OpenApiHandler(const Deps&, http::Context& ctx) { ctx.Json(200, std::string(OpenApiJson())); }

}  // namespace api
