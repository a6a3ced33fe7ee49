// AI profile routes: the list with the master switch, creating, editing,
// deleting and activating profiles, and the model list of an endpoint. Keys go
// into the secret store and are never answered; a profile only says whether it
// has one.
#include <nlohmann/json.hpp>

#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "api/routers.hpp"
#include "http/validation.hpp"
#include "security/secret_store.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

constexpr const char* MSG_NOT_FOUND = "AI 配置不存在";
constexpr http::StrBounds NAME_BOUNDS{.min_length = 1, .max_length = 40};
constexpr http::IntBounds CONTEXT_WINDOW_BOUNDS{.ge = 0, .le = 4000000};

std::string _str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json _profile_out(const Json& p) {
  std::string id = _str(p, "id");
  Json window = nullptr;
  if (auto it = p.find("context_window"); it != p.end() && it->is_number_integer()) window = *it;
  return Json{{"id", id},
              {"name", _str(p, "name")},
              {"base_url", _str(p, "base_url")},
              {"model", _str(p, "model")},
              {"has_api_key", security::has_secret(ai::secret_key(id))},
              {"context_window", window}};
}

// The index of the profile with this id in `list`, or 404.
size_t _find_or_404(const Json& list, const std::string& id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (_str(list[i], "id") == id) return i;
  }
  throw http::HttpError(404, MSG_NOT_FOUND);
}

Json _active_json() {
  auto active = ai::get_active_id();
  return active ? Json(*active) : Json(nullptr);
}

void _store_key(const std::string& id, const std::string& key) {
  security::set_secret(ai::secret_key(id), text::trim(key));  // an empty key deletes the secret
}

Json _models_answer(bool ok, const std::vector<std::string>& models, const std::string& error) {
  return Json{{"ok", ok}, {"models", models}, {"error", ok ? Json(nullptr) : Json(error)}};
}

}  // namespace

void register_ai_profile_routes(http::Router& r, const ApiContext&) {
  r.get("/api/ai/profiles", [](http::Request&, http::Response& res) {
    Json profiles = Json::array();
    for (const auto& p : ai::list_profiles()) profiles.push_back(_profile_out(p));
    res.set_json(Json{{"profiles", profiles}, {"active_profile_id", _active_json()}, {"ai_enabled", ai::is_enabled()}});
  });

  r.put("/api/ai/enabled", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    if (!f.has("enabled")) f.fail("enabled", "Field required", "missing");
    auto enabled = f.opt_bool("enabled");
    f.check();
    ai::set_enabled(*enabled);
    res.set_json(Json{{"ok", true}, {"ai_enabled", ai::is_enabled()}});
  });

  r.post("/api/ai/profiles", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::string name = f.req_str("name", NAME_BOUNDS);
    std::string base_url = f.str_or("base_url", "");
    std::string model = f.str_or("model", "");
    auto api_key = f.opt_str("api_key");
    auto window = f.opt_int("context_window", CONTEXT_WINDOW_BOUNDS);
    f.check();

    Json list = ai::list_profiles();
    std::string id = ai::new_profile_id(list);
    std::string shown(text::trim(name));
    Json profile = {{"id", id},
                    {"name", shown.empty() ? "未命名" : shown},
                    {"base_url", text::trim(base_url)},
                    {"model", text::trim(model)}};
    if (window && *window != 0) profile["context_window"] = *window;
    list.push_back(profile);
    ai::save_profiles(list);
    if (api_key && !text::trim(*api_key).empty()) _store_key(id, *api_key);
    auto active = ai::get_active_id();
    bool active_exists = false;
    for (const auto& p : list) active_exists = active_exists || (active && _str(p, "id") == *active);
    if (!active_exists) ai::set_active_id(id);
    res.set_json(Json{{"profile", _profile_out(profile)}});
  });

  r.patch("/api/ai/profiles/{profile_id}", [](http::Request& req, http::Response& res) {
    std::string id = http::path_str(req, "profile_id");
    auto f = http::Fields::body(req);
    auto name = f.opt_str("name", NAME_BOUNDS);
    auto base_url = f.opt_str("base_url");
    auto model = f.opt_str("model");
    auto api_key = f.opt_str("api_key");
    auto window = f.opt_int("context_window", CONTEXT_WINDOW_BOUNDS);
    f.check();

    Json list = ai::list_profiles();
    Json& p = list[_find_or_404(list, id)];
    if (name) {
      std::string shown(text::trim(*name));
      if (!shown.empty()) {
        p["name"] = shown;
      } else if (_str(p, "name").empty()) {
        p["name"] = "未命名";
      }
    }
    // The stored key only ever travels to the endpoint it was given for: a new
    // address without the key given again drops it.
    bool moved = base_url && std::string(text::trim(*base_url)) != std::string(text::trim(_str(p, "base_url")));
    if (base_url) p["base_url"] = text::trim(*base_url);
    if (model) p["model"] = text::trim(*model);
    if (window) {
      if (*window == 0) {
        p.erase("context_window");
      } else {
        p["context_window"] = *window;
      }
    }
    Json updated = p;
    ai::save_profiles(list);
    if (api_key) {
      _store_key(id, *api_key);
    } else if (moved) {
      _store_key(id, "");
    }
    res.set_json(Json{{"profile", _profile_out(updated)}});
  });

  r.del("/api/ai/profiles/{profile_id}", [](http::Request& req, http::Response& res) {
    std::string id = http::path_str(req, "profile_id");
    Json list = ai::list_profiles();
    list.erase(_find_or_404(list, id));
    ai::save_profiles(list);
    security::set_secret(ai::secret_key(id), "");
    if (ai::get_active_id() == id) {
      std::string first = list.empty() ? std::string() : _str(list[0], "id");
      ai::set_active_id(list.empty() ? std::nullopt : std::optional<std::string>(first));
    }
    res.set_json(Json{{"ok", true}});
  });

  r.put("/api/ai/profiles/{profile_id}/activate", [](http::Request& req, http::Response& res) {
    std::string id = http::path_str(req, "profile_id");
    _find_or_404(ai::list_profiles(), id);
    ai::set_active_id(id);
    res.set_json(Json{{"ok", true}, {"active_profile_id", id}});
  });

  r.post("/api/ai/models", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req, false);
    auto profile_id = f.opt_str("profile_id");
    auto given_url = f.opt_str("base_url");
    auto given_key = f.opt_str("api_key");
    f.check();

    ai::AiConfig config;
    config.base_url = text::trim(given_url.value_or(""));
    std::string key(text::trim(given_key.value_or("")));
    if (!key.empty()) config.api_key = key;
    if (profile_id && config.base_url.empty()) {
      Json found;
      for (const auto& p : ai::list_profiles()) {
        if (_str(p, "id") == *profile_id) found = p;
      }
      if (found.is_null()) return res.set_json(_models_answer(false, {}, MSG_NOT_FOUND));
      config.base_url = text::trim(_str(found, "base_url"));
      // The stored key only ever travels to its own profile's endpoint.
      if (!config.api_key) config.api_key = security::get_secret(ai::secret_key(*profile_id));
    }
    if (config.base_url.empty()) return res.set_json(_models_answer(false, {}, "请先填写 Base URL"));
    ai::ModelList listed = ai::list_models(config);
    res.set_json(_models_answer(listed.ok, listed.models, listed.error));
  });
}

}  // namespace velmo::api
