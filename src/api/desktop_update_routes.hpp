// The desktop-shortcut and update routes, registered with the system routes.
#pragma once
#include "api/context.hpp"
#include "http/router.hpp"

namespace velmo::api {

void register_desktop_shortcut_routes(http::Router& r, const ApiContext& ctx);
void register_update_routes(http::Router& r, const ApiContext& ctx);

}  // namespace velmo::api
