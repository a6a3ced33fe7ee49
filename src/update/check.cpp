// The cached daily release check and its notifications.
#include "update/check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "db/settings.hpp"
#include "notify/notifications.hpp"
#include "update/release_feed.hpp"
#include "update/version.hpp"
#include "util/config.hpp"
#include "util/time.hpp"

namespace velmo::update {
namespace {

// Needs an object, as value() throws on other JSON types; get_check_state replaces anything else
// first. A missing or unreadable time counts as stale and leads to a new fetch.
bool _cache_fresh(const Json& cache) {
  auto at = cache.value("checked_at", Json(nullptr));
  if (!at.is_string()) return false;
  auto t = timeutil::parse_iso8601(at.get<std::string>());
  if (!t) return false;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // An answer 86399 s old is still fresh, one of 86400 s is not.
  return (now - t->utc).count() < CHECK_INTERVAL_SECONDS;
}

void _notify_new_version(const std::string& tag, const std::string& page) {
  auto& c = db::get_conn();
  // The tag in ref_id is the key that keeps repeated or forced checks from adding a second
  // notification, also after notify_ready has reworded the first one.
  auto n = c.scalar("SELECT COUNT(*) FROM notifications WHERE type = ? AND ref_id = ?",
                    {std::string(notify::NOTIFY_UPDATE), tag});
  if (n.value_or(0) > 0) return;
  notify::add_notification(notify::NOTIFY_UPDATE, fmt::format("有新版本 {}", tag),
                           fmt::format("Velmo {} 已发布，可在 设置-关于 一键更新（数据不受影响）。\n{}\n"
                                       "（此提醒仅来自一次匿名的版本号对比，可在设置中关闭自动检查）",
                                       tag, page),
                           tag);
}

Json _text_or_null(const Json& obj, const char* key) {
  auto v = obj.value(key, Json(nullptr));
  return v.is_string() ? v : Json(nullptr);
}

}  // namespace

Json get_check_state(bool force) {
  // Only a JSON true switches the check on; a missing setting, a null or the text "true" leaves it
  // off.
  bool enabled = db::read_setting("update_check_enabled") == Json(true);
  Json cache = db::get_setting(CHECK_STATE_SETTING, Json::object());
  if (!cache.is_object()) cache = Json::object();
  // `force` skips the age test but not the user's switch.
  if (enabled && (force || !_cache_fresh(cache))) {
    // A tag that holds no version number leaves the cache as it was.
    if (auto release = fetch_latest_release(CHECK_TIMEOUTS); release && parse_version(release->tag)) {
      auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      // checked_at is written only together with a usable answer. After a failed fetch the old
      // time stays, so the cache remains stale and the next call fetches again.
      cache = Json{{"checked_at", timeutil::format_iso_utc(now)},
                   {"latest_version", release->tag},
                   {"release_url", release->page_url}};
      db::set_setting(CHECK_STATE_SETTING, cache);
      if (is_newer(release->tag, config::app_version())) _notify_new_version(release->tag, release->page_url);
    }
  }
  // Runs on every call, also when the check is off or the fetch failed, so that a reminder
  // disappears once its version is running.
  remove_stale_update_notifications();
  Json latest = _text_or_null(cache, "latest_version");
  Json page = _text_or_null(cache, "release_url");
  if (!page.is_string() && !fallback_release_page().empty()) page = fallback_release_page();
  // Worked out anew from the cached tag each time: a cached v0.5.0 stops being newer as soon as
  // 0.5.0 runs, without another fetch. With the check off, latest_version is still reported but
  // never as newer.
  bool newer = enabled && latest.is_string() && is_newer(latest.get<std::string>(), config::app_version());
  return Json{{"enabled", enabled},
              {"current_version", config::app_version()},
              {"latest_version", latest},
              {"is_newer", newer},
              {"release_url", page},
              {"checked_at", _text_or_null(cache, "checked_at")},
              // Without a feed nothing is ever checked: the page says so instead
              // of calling the running version current.
              {"feed_configured", !feed_url().empty()}};
}

void notify_ready(const std::string& tag) {
  std::string title = fmt::format("新版本 {} 已就绪", tag);
  std::string body =
      fmt::format("Velmo {} 已在后台完成安装，重启即更新；下次打开自动生效。可在 设置-关于 调整自动更新。", tag);
  // Updating first and inserting only when no row changed keeps the reminder of
  // _notify_new_version from getting a twin. `tag` must be spelled as in the feed: "0.5.0" would
  // not match a row stored for "v0.5.0".
  int changed = db::get_conn().run("UPDATE notifications SET title = ?, body = ? WHERE type = ? AND ref_id = ?",
                                   {title, body, std::string(notify::NOTIFY_UPDATE), tag});
  if (changed == 0) notify::add_notification(notify::NOTIFY_UPDATE, title, body, tag);
}

void remove_stale_update_notifications() {
  std::string running = config::app_version();
  // Without a readable running version nothing can be judged outdated, so every row stays.
  if (!parse_version(running)) return;
  auto& c = db::get_conn();
  auto rows = c.all("SELECT id, ref_id FROM notifications WHERE type = ? AND ref_id IS NOT NULL",
                    {std::string(notify::NOTIFY_UPDATE)});
  for (const auto& row : rows) {
    std::string ref = row.text("ref_id");
    // The parse test protects rows whose ref_id is not a version: is_newer is false for them as
    // well, and they would be deleted. When 0.5.0 runs, v0.4.9 and v0.5.0 go and v0.6.0 stays.
    if (parse_version(ref) && !is_newer(ref, running)) {
      c.run("DELETE FROM notifications WHERE id = ?", {row.integer("id")});
    }
  }
}

}  // namespace velmo::update
