// Chat session routes under /api/ai/chats: list, create, read with messages,
// rename or pin, delete.
#include <nlohmann/json.hpp>

#include "agent/chats.hpp"
#include "api/routers.hpp"
#include "http/validation.hpp"

namespace velmo::api {

void register_chat_routes(http::Router& r, const ApiContext&) {
  r.get("/api/ai/chats", [](http::Request&, http::Response& res) {
    res.set_json(Json{{"sessions", agent::list_sessions()}});
  });

  r.post("/api/ai/chats", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req, false);
    // A missing title becomes an empty string, and unlike the rename route no length limit is set
    // here.
    std::string title = f.str_or("title", "");
    auto account_id = f.opt_int("account_id");
    f.check();
    res.set_json(Json{{"session", agent::create_session(title, account_id)}});
  });

  r.get("/api/ai/chats/{session_id}", [](http::Request& req, http::Response& res) {
    res.set_json(agent::get_session(http::path_int(req, "session_id")));
  });

  r.patch("/api/ai/chats/{session_id}", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "session_id");
    auto f = http::Fields::body(req, false);
    // Title and pin state are both optional, so a client can send just one. Each is handed on as
    // an optional, which lets update_session tell a field that was not sent from an empty title or
    // a false pin.
    auto title = f.opt_str("title", {.max_length = 60});
    auto pinned = f.opt_bool("pinned");
    // Both fields are checked before the session is touched, so a bad pinned value also keeps a
    // valid new title from being saved.
    f.check();
    res.set_json(Json{{"session", agent::update_session(id, title, pinned)}});
  });

  r.del("/api/ai/chats/{session_id}", [](http::Request& req, http::Response& res) {
    agent::delete_session(http::path_int(req, "session_id"));
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
