// Meta route: what the front end loads once at start.
#include <nlohmann/json.hpp>

#include "ai/categories.hpp"
#include "api/routers.hpp"

namespace velmo::api {
namespace {

// The id of the served front end's build (read afresh from a directory, so
// that a rebuild while the service runs is noticed); null when missing, empty
// or unreadable.
Json _frontend_build(const http::FrontendFiles& frontend) {
  auto content = frontend.read("build-id.json");
  if (!content) return nullptr;
  auto parsed = parse_json(*content);
  if (!parsed || !parsed->is_object()) return nullptr;
  auto it = parsed->find("id");
  if (it == parsed->end() || it->is_null()) return nullptr;
  std::string id = it->is_string() ? it->get<std::string>() : dump_json(*it);
  if (id.empty()) return nullptr;
  return id;
}

}  // namespace

void register_meta_routes(http::Router& r, const ApiContext& ctx) {
  r.get("/api/meta", [ctx](http::Request&, http::Response& res) {
    Json cats = Json::array();
    for (const auto& c : ai::categories()) {
      cats.push_back({{"key", c.key}, {"label", c.label}, {"color", c.color}, {"badge_cls", c.badge_cls}});
    }
    res.set_json(Json{{"categories", cats}, {"frontend_build", _frontend_build(ctx.frontend)}});
  });
}

}  // namespace velmo::api
