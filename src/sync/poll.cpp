// Polling of due accounts and resumption of pending backfills.
#include "sync/poll.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "store/folder_cache.hpp"
#include "sync/backfill.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_tuning.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace velmo::sync {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("scheduler.poll", log::Level::info);
  return logger;
}

bool _archive_cached(long long account_id, const std::string& name) {
  return db::get_conn().scalar("SELECT COUNT(*) FROM folders WHERE account_id = ? AND name = ?", {account_id, name})
             .value_or(0) > 0;
}

}  // namespace

long long poll_interval_minutes() {
  const Json value = db::read_setting("poll_interval_minutes");
  if (value.is_number_integer() && value.get<long long>() > 0) return value.get<long long>();
  // Dereferenced without a check, so the key must stay in the settings table; its default also has
  // to be a positive whole number, as it bypasses the test above.
  return db::find_setting_key("poll_interval_minutes")->def.get<long long>();
}

PollResult poll_due_accounts(std::chrono::sys_seconds now) {
  const auto interval = std::chrono::minutes(poll_interval_minutes());
  PollResult result;
  const bool resume_backfill = sync_tuning().start_backfill;
  for (const auto& row : db::get_conn().all("SELECT id, last_sync_at FROM accounts ORDER BY id")) {
    const long long id = row.integer("id");
    const auto last = timeutil::parse_iso8601(row.text("last_sync_at"));
    // With an interval of 5 minutes and a last sync at 12:00:00, 12:04:59 is skipped and 12:05:00
    // is due. A last sync later than now gives a negative difference and is skipped too.
    if (last && now - last->utc < interval) {
      result.skipped.push_back(id);
    } else {
      std::vector<std::string> folders{"INBOX"};
      const std::string archive = store::archive_folder_name(id);
      // The comparison keeps INBOX from being listed twice when it is itself the archive folder.
      if (archive != "INBOX" && _archive_cached(id, archive)) folders.push_back(archive);
      const Json started = start_sync(id, folders);
      if (started.value("started", false)) {
        result.started.push_back(id);
      } else if (started.value("reason", "") != "syncing") {
        _log().warning("账号 {} 未能开始同步: {}", id, started.value("reason", ""));
      }
    }
    // Outside the branches above, so accounts that are not yet due get their backfill resumed as
    // well.
    if (resume_backfill) maybe_start_backfill(id);
  }
  return result;
}

}  // namespace velmo::sync
