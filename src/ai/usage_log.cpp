// Usage rows and totals.
#include "ai/usage_log.hpp"

#include "db/connection.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Built on the first call; the language makes this initialisation safe when several threads arrive
// at once.
const log::Logger& _log() {
  static const log::Logger logger("ai.usage");
  return logger;
}

constexpr size_t SUMMARY_CHARS = 200;

}  // namespace

void log_usage(std::string_view task_type, std::string_view model, long long prompt_tokens,
               long long completion_tokens, bool ok, std::string_view summary,
               std::optional<long long> account_id) {
  // Getting the connection is inside the try as well, so a failure to open the database is logged
  // like a failed insert and does not replace the result or error of the recorded call.
  try {
    db::get_conn().run(
        "INSERT INTO ai_logs(task_type, account_id, model, prompt_tokens, completion_tokens, ok, summary) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        {task_type, account_id, text::to_valid_utf8(model), prompt_tokens, completion_tokens, ok ? 1 : 0,
         text::to_valid_utf8(text::utf8_prefix(summary, SUMMARY_CHARS))});
  } catch (const std::exception& e) {
    _log().warning("usage row not written ({}): {}", task_type, e.what());
  }
}

Json usage_stats() {
  auto& c = db::get_conn();
  // An aggregate without GROUP BY gives one row even for an empty table, which is why totals is
  // used without a test. SUM over no rows is NULL, and COALESCE turns that into 0.
  auto totals = c.one(
      "SELECT COUNT(*) AS calls, COALESCE(SUM(prompt_tokens), 0) AS prompt_tokens, "
      "COALESCE(SUM(completion_tokens), 0) AS completion_tokens, "
      "COALESCE(SUM(CASE WHEN ok = 0 THEN 1 ELSE 0 END), 0) AS failures FROM ai_logs");
  Json out = Json::object();
  out["calls"] = totals->integer("calls");
  out["prompt_tokens"] = totals->integer("prompt_tokens");
  out["completion_tokens"] = totals->integer("completion_tokens");
  out["failures"] = totals->integer("failures");
  Json by_day = Json::array();
  // The limit applies to the grouped and sorted days, so it drops the oldest ones; a day without
  // calls does not appear as a zero entry.
  for (const auto& row : c.all(
           "SELECT date(created_at) AS day, COUNT(*) AS calls, "
           "COALESCE(SUM(prompt_tokens + completion_tokens), 0) AS tokens "
           "FROM ai_logs GROUP BY date(created_at) ORDER BY day DESC LIMIT 14")) {
    by_day.push_back({{"day", row.text("day")}, {"calls", row.integer("calls")}, {"tokens", row.integer("tokens")}});
  }
  out["by_day"] = std::move(by_day);
  Json by_task = Json::array();
  // The second sort key gives tasks with equal call counts a fixed order between requests.
  for (const auto& row : c.all(
           "SELECT task_type, COUNT(*) AS calls, COALESCE(SUM(prompt_tokens + completion_tokens), 0) AS tokens "
           "FROM ai_logs GROUP BY task_type ORDER BY calls DESC, task_type")) {
    by_task.push_back(
        {{"task_type", row.text("task_type")}, {"calls", row.integer("calls")}, {"tokens", row.integer("tokens")}});
  }
  out["by_task"] = std::move(by_task);
  return out;
}

}  // namespace velmo::ai
