// AI profile storage and resolution.
#include "ai/profiles.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <set>

#include "db/settings.hpp"
#include "security/secret_store.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Keeps the user's AI profiles in the settings table and their keys in the secret store, and picks
// the one a call should use. Reads through list_profiles and get_active_id first run
// ensure_profiles_consistent, which repairs the stored state and then sweeps orphaned keys.
// resolve chooses a record from that repaired list, and resolve_config adds the key to it. Because
// of the sweep, a new profile has to be saved in the list before its key is stored, or a read in
// between deletes the key.
constexpr const char* KEY_PREFIX = "ai_profile_key:";

// A missing field, a field that is not text and a record that is not an object all read as empty
// text, so callers need no type checks on stored JSON.
std::string _str(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string _trimmed_setting(const char* key) {
  Json v = db::get_setting(key, "");
  return v.is_string() ? std::string(text::trim(v.get<std::string>())) : std::string();
}

bool _has_id(const Json& list, const std::string& id) {
  for (const auto& p : list) {
    if (_str(p, "id") == id) return true;
  }
  return false;
}

// Reads the setting without the consistency pass. The pass itself needs this value, and going
// through get_active_id there would recurse without end.
std::optional<std::string> _stored_active() {
  Json v = db::get_setting("active_profile_id", nullptr);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string incomplete_profile_message(std::string_view name) {
  return fmt::format("AI 配置「{}」不完整，请补全 Base URL 和模型名", name);
}

std::string secret_key(std::string_view profile_id) { return std::string(KEY_PREFIX) + std::string(profile_id); }

void ensure_profiles_consistent() {
  Json list = db::get_setting("ai_profiles", nullptr);
  Json backup = db::get_setting("ai_profiles_backup", nullptr);
  bool backup_usable = backup.is_array() && !backup.empty();

  // An empty list counts as lost only when the backup still has entries. save_profiles writes both
  // copies, so after the last profile is deleted both are empty and the list stays empty.
  if (!list.is_array() || (list.empty() && backup_usable)) {
    if (backup_usable) {
      // A lost list comes back from its copy, never from the legacy settings.
      list = backup;
      db::set_setting("ai_profiles", list);
      auto active = _stored_active();
      // The active id is kept if the restored list still has it; otherwise the first profile takes
      // over, or none if that one has no id.
      if (!active || !_has_id(list, *active)) {
        std::string first = _str(list[0], "id");
        set_active_id(first.empty() ? std::nullopt : std::optional<std::string>(first));
      }
    } else {
      std::string base_url = _trimmed_setting("ai_base_url");
      std::string model = _trimmed_setting("ai_model");
      if (base_url.empty() && model.empty()) {
        list = Json::array();
        // Storing an empty array marks the migration as done: the next pass finds an array and
        // does not look at the old settings again.
        db::set_setting("ai_profiles", list);
        set_active_id(std::nullopt);
      } else {
        Json profile = {{"id", "default"},
                        {"name", model.empty() ? "我的配置" : model},
                        {"base_url", base_url},
                        {"model", model}};
        list = Json::array({profile});
        save_profiles(list);
        set_active_id("default");
        auto legacy_key = security::get_secret("ai_api_key");
        // A key already stored for "default" wins over the legacy one.
        if (legacy_key && !legacy_key->empty() && !security::has_secret(secret_key("default"))) {
          security::set_secret(secret_key("default"), *legacy_key);
        }
      }
    }
  }

  // Profiles migrated by an older version were all called "默认"; name them after their model.
  for (auto& p : list) {
    std::string model(text::trim(_str(p, "model")));
    if (_str(p, "id") == "default" && _str(p, "name") == "默认" && !model.empty()) {
      p["name"] = model;
      save_profiles(list);
      break;
    }
  }

  std::set<std::string> ids;
  for (const auto& p : list) {
    if (p.is_object()) ids.insert(_str(p, "id"));
  }
  for (const auto& key : security::secret_keys()) {
    // The store also holds secrets of other kinds, such as "ai_api_key"; only names with the
    // profile prefix may be swept. For "ai_profile_key:1a2b3c4d" the id compared is "1a2b3c4d".
    if (key.rfind(KEY_PREFIX, 0) != 0) continue;
    if (!ids.count(key.substr(std::char_traits<char>::length(KEY_PREFIX)))) security::set_secret(key, "");
  }
}

Json list_profiles() {
  ensure_profiles_consistent();
  Json list = db::get_setting("ai_profiles", Json::array());
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& p : list) {
    if (p.is_object()) out.push_back(p);
  }
  return out;
}

void save_profiles(const Json& list) {
  db::set_setting("ai_profiles", list);
  db::set_setting("ai_profiles_backup", list);
}

std::optional<std::string> get_active_id() {
  ensure_profiles_consistent();
  return _stored_active();
}

// No id is stored as JSON null, which _stored_active reads back as nothing.
void set_active_id(const std::optional<std::string>& id) {
  db::set_setting("active_profile_id", id ? Json(*id) : Json(nullptr));
}

bool is_enabled() {
  Json v = db::get_setting("ai_enabled", "1");
  return !(v.is_string() && v.get<std::string>() == "0");
}

void set_enabled(bool enabled) { db::set_setting("ai_enabled", enabled ? "1" : "0"); }

Json resolve(const std::optional<std::string>& profile_id) {
  Json list = list_profiles();
  if (list.empty()) throw AINotConfigured(MSG_NO_PROFILE);
  if (profile_id) {
    for (const auto& p : list) {
      if (_str(p, "id") == *profile_id) return p;
    }
  }
  // Reached without a requested id or with an unknown one. If the active id matches no record
  // either, the first profile is used, which exists because the empty list threw above.
  if (auto active = get_active_id()) {
    for (const auto& p : list) {
      if (_str(p, "id") == *active) return p;
    }
  }
  return list[0];
}

AiConfig resolve_config(const std::optional<std::string>& profile_id) {
  // The switch is checked first, so a disabled service reports that even when no profile exists.
  if (!is_enabled()) throw AINotConfigured(MSG_AI_DISABLED);
  Json profile = resolve(profile_id);
  AiConfig config;
  config.base_url = text::trim(_str(profile, "base_url"));
  config.model = text::trim(_str(profile, "model"));
  if (config.base_url.empty() || config.model.empty()) {
    throw AINotConfigured(incomplete_profile_message(_str(profile, "name")));
  }
  auto key = security::get_secret(secret_key(_str(profile, "id")));
  // A missing key is no error here: api_key keeps its default and the call can go to an endpoint
  // that needs none.
  if (key && !key->empty()) config.api_key = *key;
  return config;
}

std::string new_profile_id(const Json& list) {
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source unavailable");
    // Two hex digits per byte: 0, 10, 255, 1 gives "000aff01". An id already in the list is drawn
    // again.
    std::string id = fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
    if (!_has_id(list, id)) return id;
  }
}

}  // namespace velmo::ai
