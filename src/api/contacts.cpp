// Contact and group routes: the aggregated list with its counts, suggestions
// for the address fields, one contact with its rows, manual create, edit and
// delete, and the groups with their members.
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/routers.hpp"
#include "contacts/contacts.hpp"
#include "http/validation.hpp"

namespace velmo::api {

namespace {

// Maps contact and group requests onto the contacts module and shapes its records as JSON. Two
// shapes matter: a stored row, which may belong to one account, and the aggregated contact, which
// carries its sources and account rows. Handlers take the id from the path, read the fields, call
// check() and only then touch the contacts module, so a request with bad fields changes nothing.
// Optional values without content become JSON null instead of being dropped, which keeps the keys
// of an answer constant.
Json _opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json _row_json(const contacts::ContactRow& r) {
  return Json{{"id", r.id},
              {"account_id", r.account_id ? Json(*r.account_id) : Json(nullptr)},
              {"email", r.email},
              {"name", r.name},
              {"phone", r.phone},
              {"source", r.source},
              {"notes", r.notes},
              {"use_count", r.use_count},
              {"last_seen_at", _opt_text(r.last_seen_at)},
              {"created_at", r.created_at}};
}

Json _group_json(const contacts::ContactGroup& g) {
  // The count is taken from the member list sent beside it, so the two cannot disagree: three
  // members give member_count 3.
  return Json{{"id", g.id},
              {"name", g.name},
              {"created_at", g.created_at},
              {"member_count", static_cast<long long>(g.members.size())},
              {"members", g.members}};
}

// Reads the list both member routes need. A missing list is only noted on the fields object and an
// empty vector comes back, so the caller must run check() before using the result.
std::vector<std::string> _emails(http::Fields& f) {
  std::vector<std::string> out;
  auto list = f.opt_list("emails");
  if (!list) {
    f.fail("emails", "Field required", "missing");
    return out;
  }
  // Entries that are not strings are skipped without an error: ["a", 5, null] yields just "a". An
  // empty list is accepted and yields no addresses.
  for (const auto& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Json contact_json(const contacts::Contact& c) {
  return Json{{"id", c.id},           {"email", c.email},         {"name", c.name},
              {"phone", c.phone},     {"notes", c.notes},         {"sources", c.sources},
              {"use_count", c.use_count}, {"last_seen_at", _opt_text(c.last_seen_at)},
              {"created_at", c.created_at}, {"account_rows", c.account_rows}};
}

// Has external linkage, like contact_json, so code outside this file can produce the same answer
// as the list route.
Json contact_list_json(const contacts::ContactListQuery& query) {
  Json list = Json::array();
  for (const auto& c : contacts::list_contacts_agg(query)) list.push_back(contact_json(c));
  // The counts are fetched without the query, so they do not follow its search text, filters or
  // limit.
  const auto counts = contacts::view_counts();
  return Json{{"contacts", list},
              {"counts",
               {{"all", counts.all},
                {"auto", counts.auto_collected},
                {"manual", counts.manual},
                {"ungrouped", counts.ungrouped}}}};
}

void register_contact_routes(http::Router& r, const ApiContext&) {
  r.get("/api/contacts", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    contacts::ContactListQuery q;
    q.q = f.str_or("q", "");
    q.source = f.str_or("source", "");
    q.group_id = f.opt_int("group_id");
    q.ungrouped = f.bool_or("ungrouped", false);
    q.limit = static_cast<int>(f.int_or("limit", 200));
    f.check();
    res.set_json(contact_list_json(q));
  });

  r.get("/api/contacts/suggest", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    std::string q = f.str_or("q", "");
    long long limit = f.int_or("limit", 8);
    f.check();
    Json items = Json::array();
    // The limit is clamped while still a long long, because narrowing first could turn a huge
    // value into an unrelated int. A limit of 5000000000 becomes 1000; a negative one reaches
    // suggest() as a negative number, no lower than -1000.
    for (const auto& s : contacts::suggest(q, static_cast<int>(std::clamp(limit, -1000LL, 1000LL)))) {
      items.push_back(Json{{"email", s.email}, {"name", s.name}, {"use_count", s.use_count}});
    }
    res.set_json(Json{{"items", items}});
  });

  r.get("/api/contacts/groups", [](http::Request&, http::Response& res) {
    Json groups = Json::array();
    for (const auto& g : contacts::list_groups()) groups.push_back(_group_json(g));
    res.set_json(Json{{"groups", groups}});
  });

  r.post("/api/contacts/groups", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::string name = f.req_str("name");
    f.check();
    res.set_json(Json{{"group", _group_json(contacts::create_group(name))}});
  });

  r.patch("/api/contacts/groups/{group_id}", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "group_id");
    auto f = http::Fields::body(req);
    std::string name = f.req_str("name");
    f.check();
    res.set_json(Json{{"group", _group_json(contacts::rename_group(id, name))}});
  });

  r.del("/api/contacts/groups/{group_id}", [](http::Request& req, http::Response& res) {
    contacts::delete_group(http::path_int(req, "group_id"));
    res.set_json(Json{{"ok", true}});
  });

  r.post("/api/contacts/groups/{group_id}/members", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "group_id");
    auto f = http::Fields::body(req);
    auto emails = _emails(f);
    f.check();
    res.set_json(Json{{"ok", true}, {"added", contacts::add_members(id, emails)}});
  });

  // Removal is a POST with its own path because the addresses travel in the body, in the same form
  // as for adding.
  r.post("/api/contacts/groups/{group_id}/members/remove", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "group_id");
    auto f = http::Fields::body(req);
    auto emails = _emails(f);
    f.check();
    res.set_json(Json{{"ok", true}, {"removed", contacts::remove_members(id, emails)}});
  });

  r.get("/api/contacts/{contact_id}", [](http::Request& req, http::Response& res) {
    const auto c = contacts::get_contact(http::path_int(req, "contact_id"));
    Json rows = Json::array();
    // The rows are looked up by the contact's address, not by the id in the path, so the contact
    // has to be loaded first.
    for (const auto& row : contacts::contact_rows(c.email)) rows.push_back(_row_json(row));
    res.set_json(Json{{"contact", contact_json(c)}, {"rows", rows}});
  });

  r.post("/api/contacts", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::string email = f.req_str("email");
    std::string name = f.str_or("name", "");
    std::string phone = f.str_or("phone", "");
    std::string notes = f.str_or("notes", "");
    f.check();
    // Creating answers with the stored row, while editing answers with the aggregated contact.
    // Both use the key "contact", but only this one has account_id and source.
    res.set_json(Json{{"contact", _row_json(contacts::create_contact(email, name, phone, notes))}});
  });

  r.patch("/api/contacts/{contact_id}", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "contact_id");
    auto f = http::Fields::body(req);
    // The initializers are positional and must follow the member order of ContactPatch. A field
    // left out stays an empty optional, which update_contact can tell apart from an empty text.
    contacts::ContactPatch patch{f.opt_str("name"), f.opt_str("email"), f.opt_str("phone"), f.opt_str("notes")};
    f.check();
    res.set_json(Json{{"contact", contact_json(contacts::update_contact(id, patch))}});
  });

  r.del("/api/contacts/{contact_id}", [](http::Request& req, http::Response& res) {
    contacts::delete_contact(http::path_int(req, "contact_id"));
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
