// Retention and orphan clean-up.
#include "db/retention.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::db {
namespace {

// Tables whose AUTOINCREMENT counters reset_account_sequences_if_empty drops. The names are pasted
// into the SQL between single quotes without escaping, so an entry must be a plain table name.
const char* ACCOUNT_SCOPED_SEQUENCES[] = {
    "accounts",  "emails",      "attachments",   "user_drafts",    "user_draft_attachments",
    "folders",   "jobs",        "ai_logs",       "ai_actions",     "chat_sessions",
    "chat_messages", "notifications", "agent_runs", "rule_observations", "drafts",
};

// Tables cleanup_orphans sweeps by their account_id column. agent_runs is absent because it keeps
// a JSON list of accounts and needs a check row by row.
const char* ACCOUNT_OWNED_TABLES[] = {"ai_logs", "ai_actions", "jobs", "rule_observations", "chat_sessions"};

// True for a non-empty run of ASCII digits, so "12" passes while "", "-3" and "12a" fail. It sets
// no limit on length; the number parse after it has to deal with values too large for 64 bits.
bool _all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The query must return its key under the column name "id", as that is the name read here.
std::set<long long> _ids(Connection& c, const char* sql) {
  std::set<long long> out;
  for (const auto& r : c.all(sql)) out.insert(r.integer("id"));
  return out;
}

}  // namespace

void cleanup_retention() {
  Connection& c = get_conn();
  // Keeps the 500 highest ids, whatever their dates. With 500 rows or fewer the subquery covers
  // them all and nothing is deleted.
  c.run("DELETE FROM notifications WHERE id NOT IN (SELECT id FROM notifications ORDER BY id DESC LIMIT 500)");
  c.run("DELETE FROM ai_logs WHERE created_at < datetime('now', '-90 days')");
  c.run("DELETE FROM api_calls WHERE created_at < datetime('now', '-30 days')");
  // A status missing from these lists is kept at any age, so a new final status has to be added
  // here or its rows pile up.
  c.run("DELETE FROM ai_actions WHERE status IN ('failed', 'rejected', 'expired', 'approved') "
        "AND created_at < datetime('now', '-30 days')");
  // Executed sending actions stay for good: they record the mail the AI sent.
  c.run("DELETE FROM ai_actions WHERE status IN ('executed', 'undone') AND tool != 'send_draft' "
        "AND created_at < datetime('now', '-90 days')");
  c.run("DELETE FROM agent_runs WHERE status IN ('done', 'failed', 'cancelled') "
        "AND updated_at < datetime('now', '-30 days')");
  // Ten minutes without an update is what marks a run as dead; a more recent one may still be
  // working. As the delete comes first, a run stuck for 40 days is only cancelled now and is
  // deleted by the next call, because updated_at is not touched here.
  c.run("UPDATE agent_runs SET status = 'cancelled' WHERE status = 'running' "
        "AND updated_at < datetime('now', '-10 minutes')");
}

Json cleanup_orphans() {
  Connection& c = get_conn();
  Json stats = Json::object();
  auto count = [&stats](const char* key, long long n) {
    if (n > 0) stats[key] = n;
  };

  std::set<long long> accounts = _ids(c, "SELECT id FROM accounts");
  std::string live;
  // Accounts 3 and 7 give "3,7". The text is built from integers alone, so it can go straight into
  // the SQL.
  for (long long id : accounts) live += (live.empty() ? "" : ",") + std::to_string(id);

  for (const char* table : ACCOUNT_OWNED_TABLES) {
    std::string sql = std::string("DELETE FROM ") + table + " WHERE account_id IS NOT NULL";
    // With no account left the filter is dropped and every row that names an account goes. Rows
    // with a NULL account_id stay in both cases.
    if (!accounts.empty()) sql += " AND account_id NOT IN (" + live + ")";
    count(table, c.run(sql));
  }

  // A run over several accounts stays while any one of them lives; a run over none stays.
  long long runs_removed = 0;
  for (const auto& r : c.all("SELECT id, account_ids_json FROM agent_runs")) {
    auto parsed = parse_json(r.text("account_ids_json"));
    std::vector<long long> ids;
    if (parsed && parsed->is_array()) {
      for (const auto& v : *parsed) {
        if (v.is_number_integer()) ids.push_back(v.get<long long>());
      }
    }
    // Text that does not parse, a value that is not an array and an array without integers all end
    // up here as an empty list, and the run is kept. For [3, 9] with only 9 alive, the run is kept
    // as well.
    if (ids.empty()) continue;
    bool any_live = false;
    for (long long id : ids) any_live = any_live || accounts.count(id);
    if (!any_live) runs_removed += c.run("DELETE FROM agent_runs WHERE id = ?", {r.integer("id")});
  }
  count("agent_runs", runs_removed);

  // Only references made of digits count; each is checked with one indexed lookup.
  long long notes_removed = c.run(
      "DELETE FROM notifications WHERE ref_id != '' AND ref_id NOT GLOB '*[^0-9]*' AND ("
      " (type IN ('account_error', 'ai_draft_summary')"
      "  AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = CAST(notifications.ref_id AS INTEGER)))"
      " OR (type IN ('new_mail', 'ai_archive', 'ai_draft')"
      "  AND NOT EXISTS (SELECT 1 FROM emails e WHERE e.id = CAST(notifications.ref_id AS INTEGER))))");
  count("notifications", notes_removed);

  Json signatures = get_setting("compose_signatures", Json::array());
  if (signatures.is_array()) {
    Json kept = Json::array();
    // An entry without an integer account_id cannot be matched to an account and is dropped like
    // one whose account is gone.
    for (const auto& s : signatures) {
      if (s.is_object() && s.contains("account_id") && s["account_id"].is_number_integer() &&
          accounts.count(s["account_id"].get<long long>())) {
        kept.push_back(s);
      }
    }
    // The setting is written back only when something was dropped: 4 stored and 3 kept records 1
    // and saves the 3.
    if (kept.size() < signatures.size()) {
      count("compose_signatures", static_cast<long long>(signatures.size() - kept.size()));
      set_setting("compose_signatures", kept);
    }
  }

  auto drafts_dir = config::data_dir() / "drafts";
  std::error_code ec;
  if (std::filesystem::is_directory(drafts_dir, ec)) {
    // A draft directory is named after its draft's id, so the ids still in user_drafts decide
    // which directories stay.
    std::set<long long> drafts = _ids(c, "SELECT id FROM user_drafts");
    long long dirs_removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(drafts_dir, ec)) {
      std::string name = entry.path().filename().string();
      long long id = 0;
      // Files, names that are not plain numbers and numbers that do not parse are left alone,
      // since they cannot be tied to a draft.
      if (!entry.is_directory(ec) || !_all_digits(name) || !text::parse_int64(name, id) || drafts.count(id)) continue;
      // A failed removal does not stop the loop. It is just not counted, and the next clean-up
      // tries that directory again.
      std::filesystem::remove_all(entry.path(), ec);
      if (!ec) ++dirs_removed;
    }
    count("draft_dirs", dirs_removed);
  }

  // Comes last because restarted counters hand out old ids again: a leftover directory "1" would
  // then seem to belong to the new draft 1.
  reset_account_sequences_if_empty();
  return stats;
}

void reset_account_sequences_if_empty() {
  Connection& c = get_conn();
  if (c.scalar("SELECT COUNT(*) FROM accounts").value_or(0) > 0) return;
  std::string names;
  for (const char* t : ACCOUNT_SCOPED_SEQUENCES) names += std::string(names.empty() ? "'" : ",'") + t + "'";
  // Once its row here is gone, a table's next id is one above its largest existing rowid, or 1
  // when the table is empty.
  c.run("DELETE FROM sqlite_sequence WHERE name IN (" + names + ")");
}

}  // namespace velmo::db
