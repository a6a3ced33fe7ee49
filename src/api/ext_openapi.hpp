// The machine-readable description of the external API (OpenAPI 3.1), made
// from the external rows of the route table: their paths and methods, the
// scope each needs, their parameters and the shared error envelope. Nothing
// here is written by hand per route, so the description cannot drift from
// what the service answers.
#pragma once
#include "http/router.hpp"
#include "util/json.hpp"

namespace velmo::api {

inline constexpr const char* OPENAPI_PATH = "/api/ext/v1/openapi.json";

// The JSON Schema of one parameter (type, description, default).
Json param_schema(const http::ParamDoc& param);
// The whole document for the external rows of `router`.
Json ext_openapi(const http::Router& router);

}  // namespace velmo::api
