// Small pieces shared by the OAuth routes and the callback pages.
#pragma once
#include <string>

#include "api/context.hpp"
#include "http/types.hpp"

namespace velmo::api {

// The port the request arrived on (8720 when it cannot be told).
int oauth_request_port(const http::Request& req, const ApiContext& ctx);
// http://localhost:{port}{path}: providers accept any loopback port for
// desktop clients but compare the path exactly.
std::string oauth_redirect_uri(int port, const std::string& path);
// The refusal when neither a user client nor a built-in client exists.
std::string oauth_missing_client_message(const std::string& provider_name);

}  // namespace velmo::api
