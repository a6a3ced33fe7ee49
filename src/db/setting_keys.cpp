// The settings page's keys with their defaults and checks.
#include "db/setting_keys.hpp"

#include <nlohmann/json.hpp>

#include "db/settings.hpp"
#include "util/text.hpp"

namespace velmo::db {
namespace {

// Hours and minutes are parsed as numbers, so "8:5" passes as well as "08:30". "24:00" fails on
// the range and "08:30:00" on the number of parts.
bool _valid_digest_time(std::string_view value) {
  auto parts = text::split(value, ':');
  if (parts.size() != 2) return false;
  long long h, m;
  if (!text::parse_int64(text::trim(parts[0]), h) || !text::parse_int64(text::trim(parts[1]), m)) return false;
  return h >= 0 && h <= 23 && m >= 0 && m <= 59;
}

// The two font settings differ in their smallest size, "compact" here and "small" for the body, so
// they cannot share one check.
bool _ui_font(std::string_view v) { return v == "compact" || v == "standard" || v == "large"; }
bool _body_font(std::string_view v) { return v == "small" || v == "standard" || v == "large"; }

// Every notification flag starts switched on; a name added to NOTIFY_FLAG_NAMES gets its default
// here without further change.
Json _flag_defaults() {
  Json out = Json::object();
  for (const char* k : NOTIFY_FLAG_NAMES) out[k] = true;
  return out;
}

}  // namespace

// The table is built on the first call and never changes afterwards, so pointers to its entries
// stay valid while the program runs.
const std::vector<SettingKey>& setting_keys() {
  static const std::vector<SettingKey> keys = {
      // The scheduler reads these two through this table, so what the page
      // shows when nothing is stored is what happens.
      {"poll_interval_minutes", SettingKind::integer, 5, 1, 60},
      {"digest_time", SettingKind::text, "08:30", 0, 0, _valid_digest_time, "digest_time 需为 HH:MM 格式"},
      {"ui_font", SettingKind::text, "large", 0, 0, _ui_font, "ui_font 需为 compact/standard/large"},
      {"body_font", SettingKind::text, "standard", 0, 0, _body_font, "body_font 需为 small/standard/large"},
      {"allow_remote_images", SettingKind::boolean, false},
      {"update_check_enabled", SettingKind::boolean, true},
      {"auto_update_enabled", SettingKind::boolean, true},
      {"contacts_auto_collect", SettingKind::boolean, true},  // collection runs unless switched off
      {"desktop_notifications_enabled", SettingKind::boolean, true},
      {"shortcuts_enabled", SettingKind::boolean, true},
      {"notify_types", SettingKind::flags, _flag_defaults()},
      {"auto_insert_signature", SettingKind::boolean, false},
      {"ai_send_review", SettingKind::boolean, true},
      {"agent_brief_enabled", SettingKind::boolean, false},
      {"idle_exit_enabled", SettingKind::boolean, true},
  };
  return keys;
}

// Returns a pointer into that table, or null for a key it does not list. Callers must test for
// null.
const SettingKey* find_setting_key(std::string_view key) {
  for (const auto& k : setting_keys()) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// A key outside the table is still looked up, with null as its default. The table's checks are not
// applied on reading.
Json read_setting(std::string_view key) {
  const SettingKey* k = find_setting_key(key);
  if (!k) return get_setting(key, nullptr);
  if (k->kind != SettingKind::flags) return get_setting(key, k->def);
  Json merged = k->def;
  Json stored = get_setting(key, nullptr);
  if (stored.is_object()) {
    // Stored flags are laid over the defaults one by one. With defaults a and b true and {"a":
    // false} stored, the result is a false, b true, so a flag added after the save still has a
    // value. Stored names without a default are kept too, and a stored value that is not an object
    // leaves the defaults as they are.
    for (auto it = stored.begin(); it != stored.end(); ++it) merged[it.key()] = *it;
  }
  return merged;
}

}  // namespace velmo::db
