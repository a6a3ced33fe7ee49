// Expiry of agent actions left pending for a day.
#include "jobs/stale_actions.hpp"

#include "db/connection.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace velmo::jobs {

int expire_stale_actions(std::chrono::sys_seconds now) {
  // created_at is SQLite's UTC text; the cut-off is computed in the same form.
  const int n = db::get_conn().run(
      "UPDATE ai_actions SET status = 'expired', error = ?, decided_at = ? "
      "WHERE status = 'pending' AND created_at <= datetime(?, '-24 hours')",
      {ACTION_EXPIRED_ERROR, timeutil::format_local_iso(now), timeutil::format_sql_utc(now)});
  if (n > 0) {
    static const log::Logger logger("scheduler", log::Level::info);
    logger.info("{} 个待审批操作超过 24 小时，已过期", n);
  }
  return n;
}

}  // namespace velmo::jobs
