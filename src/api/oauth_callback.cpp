// Routes outside /api that the browser reaches directly: the start page "/".
// The loopback OAuth callback shares this path (a request carrying `state`).
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "http/static_files.hpp"
#include "util/error.hpp"

namespace velmo::api {

void register_oauth_callback_routes(http::Router& r, const ApiContext& ctx) {
  r.get("/", [ctx](http::Request&, http::Response& res) {
    if (ctx.dist_dir.empty() || !http::serve_index(ctx.dist_dir, res)) throw Error(ErrorKind::not_found, "前端未构建");
  });
}

}  // namespace velmo::api
