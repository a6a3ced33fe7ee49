// Reading and merging the stored self-update state.
#include "update/apply_state.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "db/settings.hpp"
#include "update/check.hpp"
#include "update/version.hpp"
#include "util/config.hpp"
#include "util/time.hpp"

namespace velmo::update {
namespace {

// Merges are read-modify-write; the worker and requests must not lose each other's fields.
std::mutex& _merge_mutex() {
  // Not recursive: code that already holds it must not call merge_apply_state, which would lock it
  // a second time.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json read_apply_state() {
  // Falling back to an empty object lets callers index and merge without a type check.
  Json s = db::get_setting(APPLY_STATE_SETTING, Json::object());
  return s.is_object() ? s : Json::object();
}

void merge_apply_state(const Json& fields) {
  std::lock_guard lock(_merge_mutex());
  Json s = read_apply_state();
  // The merge is shallow and a null is stored, not treated as a removal. Writing only phase and
  // error therefore leaves pending_version and digest as they were.
  for (auto it = fields.begin(); it != fields.end(); ++it) s[it.key()] = *it;
  s["updated_at"] = timeutil::format_iso_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  db::set_setting(APPLY_STATE_SETTING, s);
}

bool phase_in_progress(const std::string& phase) {
  return phase == "downloading" || phase == "verifying" || phase == "staging";
}

void settle_stale_ready() {
  Json s = read_apply_state();
  if (text_field(s, "phase") != "ready") return;
  // With 0.5.0 staged, a process running 0.4.9 still waits for its restart and keeps "ready"; one
  // running 0.5.0 or later settles. A staged version that is missing or unreadable settles too,
  // since is_newer is false for it.
  if (is_newer(text_field(s, "staged_version"), config::app_version())) return;
  merge_apply_state(Json{{"phase", "idle"}, {"progress", 0}, {"staged_version", nullptr}});
  remove_stale_update_notifications();
}

}  // namespace velmo::update
