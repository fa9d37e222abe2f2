// The API description as JSON text. Its definition is generated at build
// time from docs/openapi.yaml (tools/yaml_to_json.cpp).
#pragma once

#include <string_view>

namespace api {

std::string_view OpenApiJson();

}  // namespace api
