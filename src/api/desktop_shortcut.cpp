// Desktop shortcut routes: status with the one-time banner, install, removal.
#include <nlohmann/json.hpp>

#include "api/desktop_update_routes.hpp"
#include "db/settings.hpp"
#include "desktop/shortcut.hpp"

namespace velmo::api {

// Exposes the desktop shortcut's state and actions, with a stored setting deciding whether the
// banner still shows. Installing successfully or dismissing the banner sets it; removing the
// shortcut leaves it alone, so the banner does not return.
void register_desktop_shortcut_routes(http::Router& r, const ApiContext&) {
  r.get("/api/desktop-shortcut", [](http::Request&, http::Response& res) {
    Json status = desktop::get_shortcut_status();
    // Only a stored boolean true counts as seen; an unset value falls back to false.
    bool seen = db::get_setting("desktop_banner_seen", false) == Json(true);
    status["banner"] = !status["installed"].get<bool>() && !seen;
    res.set_json(status);
  });
  r.post("/api/desktop-shortcut", [](http::Request&, http::Response& res) {
    Json result = desktop::install_shortcut();
    if (result["ok"] == Json(true)) db::set_setting("desktop_banner_seen", true);
    res.set_json(result);
  });
  r.del("/api/desktop-shortcut", [](http::Request&, http::Response& res) { res.set_json(desktop::remove_shortcut()); });
  r.post("/api/desktop-shortcut/banner-seen", [](http::Request&, http::Response& res) {
    db::set_setting("desktop_banner_seen", true);
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
