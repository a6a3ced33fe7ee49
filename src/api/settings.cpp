// Settings page routes: GET answers every key of the page with its stored value
// or default, PUT validates and stores the given keys; POST /api/ai/test runs
// the model connection test of the AI settings.
#include <nlohmann/json.hpp>

#include "ai/llm_client.hpp"
#include "ai/profile_admin.hpp"
#include "ai/profiles.hpp"
#include "api/routers.hpp"
#include "db/setting_keys.hpp"
#include "db/settings.hpp"
#include "http/validation.hpp"
#include "mail/proxy.hpp"
#include "util/json_flag.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

Json settings_answer() {
  Json out = Json::object();
  for (const auto& k : db::setting_keys()) out[k.key] = db::read_setting(k.key);
  // Read-only: the system proxy found and the proxy URL mail connections use,
  // with any proxy password masked.
  auto shown = [](const std::optional<std::string>& url) {
    return url ? Json(text::to_valid_utf8(mail::redact_proxy_url(*url))) : Json(nullptr);
  };
  out["detected_proxy"] = shown(mail::detect_system_proxy());
  out["effective_proxy"] = shown(mail::effective_proxy_url());
  return out;
}

// The connection test with the form's values; absent fields fall back to the
// profile that resolution picks (none when AI is off or not configured).
Json ai_test_answer(const http::Request& req) {
  auto f = http::Fields::body(req, false);
  auto base_url = f.opt_str("base_url");
  auto model = f.opt_str("model");
  auto api_key = f.opt_str("api_key");
  f.check();

  ai::AiConfig fallback;
  try {
    fallback = ai::resolve_config(std::nullopt);
  } catch (const ai::AINotConfigured&) {
  }
  ai::AiConfig config;
  config.base_url = base_url ? std::string(text::trim(*base_url)) : fallback.base_url;
  config.model = model ? std::string(text::trim(*model)) : fallback.model;
  config.api_key = ai::endpoint_key(config.base_url, api_key, fallback);
  if (config.base_url.empty() || config.model.empty()) {
    return Json{{"ok", false},
                {"model", config.model},
                {"reply", nullptr},
                {"latency_ms", 0},
                {"error", "请先填写 Base URL 和模型名"}};
  }
  return ai::test_connection(config);
}

}  // namespace

void register_settings_routes(http::Router& r, const ApiContext&) {
  r.get("/api/settings", [](http::Request&, http::Response& res) { res.set_json(settings_answer()); });

  r.put("/api/settings", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::vector<std::pair<std::string, Json>> updates;
    for (const auto& k : db::setting_keys()) {
      if (!f.has(k.key)) continue;
      switch (k.kind) {
        case db::SettingKind::integer:
          if (auto v = f.opt_int(k.key, {.ge = k.min, .le = k.max})) updates.emplace_back(k.key, *v);
          break;
        case db::SettingKind::boolean:
          if (auto v = f.opt_bool(k.key)) updates.emplace_back(k.key, *v);
          break;
        case db::SettingKind::text: {
          auto v = f.opt_str(k.key);
          if (!v) break;
          if (k.check && !k.check(*v)) {
            f.fail(k.key, k.message);
          } else {
            updates.emplace_back(k.key, *v);
          }
          break;
        }
        case db::SettingKind::flags: {
          auto v = f.opt_object(k.key);
          if (!v) break;
          Json kept = Json::object();
          for (const char* name : db::NOTIFY_FLAG_NAMES) {
            if (!v->contains(name)) continue;
            if (auto flag = json_flag((*v)[name])) {
              kept[name] = *flag;
            } else {
              f.fail(k.key, std::string(name) + " 需为 true 或 false");
            }
          }
          // Unknown keys are dropped silently; nothing known left means "not given".
          if (!kept.empty()) updates.emplace_back(k.key, kept);
          break;
        }
      }
    }
    f.check();
    for (const auto& [key, value] : updates) db::set_setting(key, value);
    res.set_json(settings_answer());
  });

  r.post("/api/ai/test", [](http::Request& req, http::Response& res) { res.set_json(ai_test_answer(req)); });
}

}  // namespace velmo::api
