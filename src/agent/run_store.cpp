// The agent_runs rows behind RunState.
#include "agent/run_store.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "agent/actions.hpp"
#include "db/connection.hpp"

namespace velmo::agent {

// Moves a RunState to and from its agent_runs row, with messages, accounts, pending state and
// allowed tools held as JSON text. The run id decides the write: 0 inserts a row and puts the new
// id into the caller's state, so later saves of that object update the same row. Both functions
// must agree on the columns and on what null means: nothing pending, or no tool restriction. Token
// figures, the context window and the daily counters are not written, so a loaded run starts with
// their defaults.
void save_run(RunState& s, const std::string& status) {
  s.status = status;
  Json accounts = Json::array();
  for (long long id : s.account_ids) accounts.push_back(id);
  std::optional<std::string> allowed;
  if (s.allowed) {
    // An empty set is kept as an empty list: read back as "no restriction" it
    // would widen a run that may use no tool at all into one that may use all.
    Json list = Json::array();
    for (const auto& name : *s.allowed) list.push_back(name);  // std::set: sorted
    allowed = dump_json(list);
  }
  std::optional<std::string> pending;
  if (!s.pending.is_null()) pending = dump_json(s.pending);
  // Kept as whole milliseconds and divided by 1000.0 on load: 12.3456 s is stored as 12346 and
  // comes back as 12.346.
  auto budget_ms = static_cast<long long>(std::llround(s.budget_used_s * 1000.0));
  auto& conn = db::get_conn();
  if (s.run_id == 0) {
    conn.run("INSERT INTO agent_runs(session_id, mode, origin, api_key_id, account_ids_json, profile_id, messages_json, "
             "pending_json, status, steps, budget_used_ms, native, allowed_json) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {s.session_id, s.mode, s.origin, s.api_key_id, dump_json(accounts), s.profile_id, dump_json(s.messages), pending, status,
              s.steps, budget_ms, s.native ? 1 : 0, allowed});
    s.run_id = conn.last_insert_id();
  } else {
    // The update leaves out api_key_id, so the key recorded by the insert stays.
    conn.run("UPDATE agent_runs SET session_id = ?, mode = ?, origin = ?, account_ids_json = ?, profile_id = ?, "
             "messages_json = ?, pending_json = ?, status = ?, steps = ?, budget_used_ms = ?, native = ?, allowed_json = ?, "
             "updated_at = datetime('now') WHERE id = ?",
             {s.session_id, s.mode, s.origin, dump_json(accounts), s.profile_id, dump_json(s.messages), pending, status,
              s.steps, budget_ms, s.native ? 1 : 0, allowed, s.run_id});
  }
  // Comes after the write because a new run gets its id only from the insert above.
  if (status == "done" || status == "failed" || status == "cancelled") drop_failed_writes(s.run_id);
}

std::optional<RunState> load_run(long long run_id) {
  auto row = db::get_conn().one("SELECT * FROM agent_runs WHERE id = ?", {run_id});
  if (!row) return std::nullopt;
  auto messages = parse_json(row->text("messages_json"));
  auto accounts = parse_json(row->text("account_ids_json"));
  if (!messages || !messages->is_array() || !accounts || !accounts->is_array()) return std::nullopt;
  RunState s;
  s.run_id = run_id;
  s.session_id = row->opt_integer("session_id");
  s.mode = row->text("mode");
  s.origin = row->text("origin");
  s.api_key_id = row->opt_integer("api_key_id");
  s.profile_id = row->opt_text("profile_id");
  s.messages = *messages;
  for (const auto& a : *accounts)
    if (a.is_number_integer()) s.account_ids.push_back(a.get<long long>());
  if (auto p = row->opt_text("pending_json")) {
    auto parsed = parse_json(*p);
    if (!parsed) return std::nullopt;
    s.pending = *parsed;
  }
  if (auto a = row->opt_text("allowed_json")) {
    auto parsed = parse_json(*a);
    // An unreadable list refuses the whole run, because leaving allowed unset would mean no
    // restriction.
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::set<std::string> names;
    for (const auto& n : *parsed)
      if (n.is_string()) names.insert(n.get<std::string>());
    s.allowed = names;
  }
  s.status = row->text("status");
  s.steps = static_cast<int>(row->integer("steps"));
  s.budget_used_s = row->integer("budget_used_ms") / 1000.0;
  s.native = row->integer("native", 1) != 0;
  return s;
}

}  // namespace velmo::agent
