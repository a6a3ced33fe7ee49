// Update routes: the release check, the self-update's state and start, and the
// restart into the new version on the page's own port.
#include <nlohmann/json.hpp>

#include "api/desktop_update_routes.hpp"
#include "http/validation.hpp"
#include "update/apply.hpp"
#include "update/check.hpp"

namespace velmo::api {

void register_update_routes(http::Router& r, const ApiContext& ctx) {
  r.get("/api/update-check", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    bool force = f.opt_bool("force").value_or(false);
    f.check();
    res.set_json(update::get_check_state(force));
  });
  r.get("/api/update-apply", [](http::Request&, http::Response& res) { res.set_json(update::get_apply_state()); });
  r.post("/api/update-apply", [](http::Request&, http::Response& res) { res.set_json(update::start_apply()); });
  r.post("/api/update-apply/restart", [ctx](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    // 0 stands for the usual port; anything else must be a port the new process can bind.
    long long port = f.opt_int("port", {.ge = 0, .le = 65535}).value_or(0);
    f.check();
    res.set_json(update::restart_app(static_cast<int>(port), ctx.exit_process));
  });
}

}  // namespace velmo::api
