// Sender-list routes: the entries with the whitelist and blacklist patterns,
// adding (or moving) an entry, and removing one.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "contacts/sender_lists.hpp"
#include "http/validation.hpp"

namespace velmo::api {

// The list answer joins two reads: the entries themselves, and the patterns grouped into whitelist
// and blacklist. Adding and removing go straight to the contacts layer, which is handed the list
// type as plain text.
void register_sender_list_routes(http::Router& r, const ApiContext&) {
  r.get("/api/sender-lists", [](http::Request&, http::Response& res) {
    contacts::SenderLists lists = contacts::get_sender_lists();
    res.set_json(Json{{"entries", contacts::list_sender_list_entries()},
                      {"whitelist", lists.whitelist},
                      {"blacklist", lists.blacklist}});
  });

  r.post("/api/sender-lists", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::string pattern = f.req_str("pattern");
    std::string list_type = f.req_str("list_type");
    f.check();
    contacts::SenderListAdd added = contacts::add_sender_list_entry(pattern, list_type);
    Json out{{"ok", true}, {"id", added.id}};
    // The key appears only when the entry was moved, so a client should treat its absence as
    // false.
    if (added.moved) out["moved"] = true;
    res.set_json(out);
  });

  r.del("/api/sender-lists/{entry_id}", [](http::Request& req, http::Response& res) {
    // No result is examined here, so the answer is ok whenever the call returns without throwing.
    contacts::delete_sender_list_entry(http::path_int(req, "entry_id"));
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
