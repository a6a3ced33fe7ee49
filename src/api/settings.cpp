// Settings page routes: GET answers every key of the page with its stored value
// or default, PUT validates and stores the given keys; POST /api/ai/test runs
// the model connection test of the AI settings.
#include <nlohmann/json.hpp>

#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "api/routers.hpp"
#include "db/settings.hpp"
#include "http/validation.hpp"
#include "mail/proxy.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

const char* NOTIFY_KEYS[] = {"new_mail", "ai_draft", "digest", "account_error"};

enum class Kind { integer, text, boolean, notify };

struct PageKey {
  const char* key;
  Kind kind;
  Json def;
};

const std::vector<PageKey>& page_keys() {
  static const std::vector<PageKey> keys = {
      {"poll_interval_minutes", Kind::integer, 1},
      {"digest_time", Kind::text, "07:00"},
      {"ui_font", Kind::text, "large"},
      {"body_font", Kind::text, "standard"},
      {"allow_remote_images", Kind::boolean, false},
      {"update_check_enabled", Kind::boolean, true},
      {"auto_update_enabled", Kind::boolean, true},
      {"contacts_auto_collect", Kind::boolean, true},  // collection runs unless switched off
      {"desktop_notifications_enabled", Kind::boolean, true},
      {"shortcuts_enabled", Kind::boolean, true},
      {"notify_types", Kind::notify, nullptr},
      {"auto_insert_signature", Kind::boolean, false},
      {"ai_send_review", Kind::boolean, true},
      {"agent_brief_enabled", Kind::boolean, false},
      {"idle_exit_enabled", Kind::boolean, true},
  };
  return keys;
}

Json _notify_defaults() {
  Json out = Json::object();
  for (const char* k : NOTIFY_KEYS) out[k] = true;
  return out;
}

// Python-like truth value of a JSON value.
bool _truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool _valid_digest_time(const std::string& value) {
  auto parts = text::split(value, ':');
  if (parts.size() != 2) return false;
  long long h, m;
  if (!text::parse_int64(text::trim(parts[0]), h) || !text::parse_int64(text::trim(parts[1]), m)) return false;
  return h >= 0 && h <= 23 && m >= 0 && m <= 59;
}

Json settings_answer() {
  Json out = Json::object();
  for (const auto& k : page_keys()) {
    if (k.kind == Kind::notify) {
      Json merged = _notify_defaults();
      Json stored = db::get_setting(k.key, nullptr);
      if (stored.is_object()) {
        for (auto it = stored.begin(); it != stored.end(); ++it) merged[it.key()] = *it;
      }
      out[k.key] = merged;
    } else {
      out[k.key] = db::get_setting(k.key, k.def);
    }
  }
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
  } catch (const ai::ProfileNotConfigured&) {
  }
  ai::AiConfig config;
  config.base_url = base_url ? std::string(text::trim(*base_url)) : fallback.base_url;
  config.model = model ? std::string(text::trim(*model)) : fallback.model;
  if (api_key) {
    std::string key(text::trim(*api_key));
    if (!key.empty()) config.api_key = key;
  } else if (config.base_url == fallback.base_url) {
    // A stored key is only sent to the endpoint it was saved for, never to
    // another base URL typed into the form.
    config.api_key = fallback.api_key;
  }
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
    for (const auto& k : page_keys()) {
      if (!f.has(k.key)) continue;
      switch (k.kind) {
        case Kind::integer:
          if (auto v = f.opt_int(k.key, {.ge = 1, .le = 60})) updates.emplace_back(k.key, *v);
          break;
        case Kind::boolean:
          if (auto v = f.opt_bool(k.key)) updates.emplace_back(k.key, *v);
          break;
        case Kind::text: {
          auto v = f.opt_str(k.key);
          if (!v) break;
          std::string key = k.key;
          if (key == "digest_time" && !_valid_digest_time(*v)) {
            f.fail(key, "digest_time 需为 HH:MM 格式");
          } else if (key == "ui_font" && *v != "compact" && *v != "standard" && *v != "large") {
            f.fail(key, "ui_font 需为 compact/standard/large");
          } else if (key == "body_font" && *v != "small" && *v != "standard" && *v != "large") {
            f.fail(key, "body_font 需为 small/standard/large");
          } else {
            updates.emplace_back(key, *v);
          }
          break;
        }
        case Kind::notify: {
          auto v = f.opt_object(k.key);
          if (!v) break;
          Json kept = Json::object();
          for (const char* name : NOTIFY_KEYS) {
            if (v->contains(name)) kept[name] = _truthy((*v)[name]);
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
