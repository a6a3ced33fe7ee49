// Digest routes: the digest page with the brief's running state, dismissing
// an important entry, and starting an AI brief by hand.
#include <nlohmann/json.hpp>

#include "ai/daily_brief.hpp"
#include "ai/digest.hpp"
#include "ai/profiles.hpp"
#include "api/routers.hpp"
#include "db/setting_keys.hpp"
#include "http/validation.hpp"
#include "jobs/scheduler.hpp"

namespace velmo::api {

void register_digest_routes(http::Router& r, const ApiContext&) {
  r.get("/api/digest", [](http::Request&, http::Response& res) {
    Json page = ai::digest_page(db::read_setting("agent_brief_enabled") == Json(true));
    page["brief_running"] = ai::brief_running();
    res.set_json(page);
  });

  r.post("/api/digest/important/{email_id}/dismiss", [](http::Request& req, http::Response& res) {
    ai::dismiss_important(http::path_int(req, "email_id"));
    res.set_json(Json{{"ok", true}});
  });

  r.post("/api/digest/generate", [](http::Request&, http::Response& res) {
    ai::resolve_config(std::nullopt);  // refuses with the missing configuration's message
    if (!ai::start_daily_brief("manual", jobs::system_now())) {
      res.set_json(Json{{"detail", ai::BRIEF_RUNNING}}, 409);
      return;
    }
    res.set_json(Json{{"started", true}});
  });
}

}  // namespace velmo::api
