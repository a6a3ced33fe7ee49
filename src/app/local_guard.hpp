// The local-source guard: the management API answers only requests that come
// from this machine's browser. Refused: anything relayed by a public proxy (a
// header whose name begins with "cf-"), a Host that is not a loopback name or
// names another port, and a cross-site Origin. Paths under /api/ext/ are exempt:
// the external API checks its own keys.
#pragma once
#include <optional>

#include "http/types.hpp"

namespace velmo::app {

// A 403 answer for a request that must be refused, or nothing. `server_port` is
// the port the service listens on (-1 when unknown).
std::optional<http::Response> local_source_guard(const http::Request& req, int server_port);

// HTML answers must be revalidated; hashed front-end assets are immutable.
void apply_cache_headers(const http::Request& req, http::Response& res);

bool is_local_host_name(std::string_view host);

}  // namespace velmo::app
