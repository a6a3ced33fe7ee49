// Update routes: the release check.
#include <nlohmann/json.hpp>

#include "api/desktop_update_routes.hpp"
#include "http/validation.hpp"
#include "update/check.hpp"

namespace velmo::api {

void register_update_routes(http::Router& r, const ApiContext&) {
  r.get("/api/update-check", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    bool force = f.opt_bool("force").value_or(false);
    f.check();
    res.set_json(update::get_check_state(force));
  });
}

}  // namespace velmo::api
