// AI profile routes: the list with the master switch, creating, editing,
// deleting and activating profiles, and the model list of an endpoint. Keys go
// into the secret store and are never answered; a profile only says whether it
// has one.
#include <nlohmann/json.hpp>

#include "ai/llm_client.hpp"
#include "ai/profile_admin.hpp"
#include "ai/profiles.hpp"
#include "api/routers.hpp"
#include "http/validation.hpp"
#include "security/secret_store.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

// Creation and editing share these bounds, so a rename is held to the same 1 to 40 length as the
// name given at creation.
constexpr http::StrBounds NAME_BOUNDS{.min_length = 1, .max_length = 40};
constexpr http::IntBounds CONTEXT_WINDOW_BOUNDS{.ge = 0, .le = 4000000};

// A missing key, a null or a value of another type gives an empty string instead of throwing, so
// callers can't tell these cases from a stored empty text.
std::string _str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the answer field by field instead of passing the stored object on, so anything else the
// profile holds stays out of it. The key's presence is looked up in the secret store under the
// name derived from the profile's id. A context window that is absent or not an integer is
// answered as null.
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

Json _active_json() {
  auto active = ai::get_active_id();
  return active ? Json(*active) : Json(nullptr);
}

// Keeps one shape for success and failure: all three keys are present, and the error text is
// dropped when ok is true. For example, a failure with no models gives ok false, an empty models
// array and the message.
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
    // The field is read as optional below, so its absence has to be recorded as a failure here,
    // before check().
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

    Json profile = ai::create_profile({name, base_url, model, api_key, window});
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

    // Fields the client left out are passed as empty optionals, which keeps "not sent" distinct
    // from an empty string.
    Json updated = ai::update_profile(id, {name, base_url, model, api_key, window});
    res.set_json(Json{{"profile", _profile_out(updated)}});
  });

  r.del("/api/ai/profiles/{profile_id}", [](http::Request& req, http::Response& res) {
    std::string id = http::path_str(req, "profile_id");
    ai::delete_profile(id);
    res.set_json(Json{{"ok", true}});
  });

  r.put("/api/ai/profiles/{profile_id}/activate", [](http::Request& req, http::Response& res) {
    std::string id = http::path_str(req, "profile_id");
    ai::activate_profile(id);
    res.set_json(Json{{"ok", true}, {"active_profile_id", id}});
  });

  r.post("/api/ai/models", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req, false);
    auto profile_id = f.opt_str("profile_id");
    auto given_url = f.opt_str("base_url");
    auto given_key = f.opt_str("api_key");
    f.check();

    ai::AiConfig config;
    // A URL of only whitespace becomes empty here and so counts as not given.
    config.base_url = text::trim(given_url.value_or(""));
    std::optional<std::string> typed_key;
    // Trimming only decides whether a key was typed; the key itself is kept exactly as sent.
    if (given_key && !text::trim(*given_key).empty()) typed_key = *given_key;
    std::optional<ai::AiConfig> stored;
    // The stored profile is consulted only when no URL was typed. With a typed URL, stored stays
    // empty even if profile_id was sent, so the profile's saved key is not read for an address it
    // wasn't saved with.
    if (profile_id && config.base_url.empty()) {
      auto found = ai::find_profile(*profile_id);
      if (!found) return res.set_json(_models_answer(false, {}, ai::MSG_PROFILE_NOT_FOUND));
      config.base_url = text::trim(_str(*found, "base_url"));
      stored = ai::AiConfig{};
      stored->base_url = config.base_url;
      // A typed key takes the place of the saved one, so the secret store is read only without it.
      if (!typed_key) stored->api_key = security::get_secret(ai::secret_key(*profile_id));
    }
    config.api_key = ai::endpoint_key(config.base_url, typed_key, stored);
    // Tested after the profile lookup, because the URL may come from there and a profile can be
    // stored without one.
    if (config.base_url.empty()) return res.set_json(_models_answer(false, {}, "请先填写 Base URL"));
    ai::ModelList listed = ai::list_models(config);
    res.set_json(_models_answer(listed.ok, listed.models, listed.error));
  });
}

}  // namespace velmo::api
