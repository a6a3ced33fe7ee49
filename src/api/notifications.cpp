// Notification routes: the list the front end polls, marking read, deleting.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "notify/notifications.hpp"
#include "http/validation.hpp"

namespace velmo::api {
namespace {

constexpr const char* NOT_FOUND = "通知不存在";

}  // namespace

// The two bulk routes answer ok even when there was nothing to change, while the two routes for a
// single id turn a false result into a 404.
void register_notifications_routes(http::Router& r, const ApiContext&) {
  r.get("/api/notifications", [](http::Request& req, http::Response& res) {
    auto q = http::Fields::query(req);
    bool unread_only = q.bool_or("unread_only", false);
    q.check();
    res.set_json(notify::list_notifications(unread_only));
  });

  r.post("/api/notifications/read-all", [](http::Request&, http::Response& res) {
    notify::mark_all_notifications_read();
    res.set_json(Json{{"ok", true}});
  });

  r.post("/api/notifications/clear-read", [](http::Request&, http::Response& res) {
    // The number of removed notifications goes back to the caller; it is 0 when none were read.
    int deleted = notify::clear_read_notifications();
    res.set_json(Json{{"ok", true}, {"deleted", deleted}});
  });

  r.post("/api/notifications/{notification_id}/read", [](http::Request& req, http::Response& res) {
    // The lookup and the update are one call: its false result is the only sign that the id
    // matched nothing, so there is no separate existence check beforehand.
    if (!notify::mark_notification_read(http::path_int(req, "notification_id"))) throw Error(ErrorKind::not_found, NOT_FOUND);
    res.set_json(Json{{"ok", true}});
  });

  r.del("/api/notifications/{notification_id}", [](http::Request& req, http::Response& res) {
    if (!notify::delete_notification(http::path_int(req, "notification_id"))) throw Error(ErrorKind::not_found, NOT_FOUND);
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
