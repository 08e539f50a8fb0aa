// The API's OpenAPI document (docs/openapi.yaml), turned into JSON when
// building and compiled in, for GET /v1/openapi.json.
//
// Threads: a constant; any thread.
#pragma once

#include <string_view>

namespace kestrix::service {

std::string_view openapi_json();

}  // namespace kestrix::service
