// Recording, approving, rejecting, undoing and clearing agent actions.
#include "agent/actions.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "compose/trust.hpp"
#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "mailbox/folder_ops.hpp"
#include "store/folder_cache.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velmo::agent {

namespace {

// Settings the agent may only change with the user's approval: unattended
// behaviour, privacy and cost.
const char* const SETTING_KEYS_APPROVAL[] = {"agent_brief_enabled", "digest_time", "allow_remote_images",
                                            "read_email_max_chars"};

// Guards both maps below. They live in process memory, so links and failure counts are gone after
// a restart, while the ai_actions rows stay.
std::mutex g_links_mutex;
std::map<long long, long long> g_action_runs;     // action id -> run id
std::map<long long, long long> g_failed_writes;   // run id -> failed writes

// Local time to the second with a 'T' at index 10, so "… 09:30:00" is stored as "…T09:30:00".
// decided_at gets this form, while created_at is compared with SQLite's UTC text in daily_counts;
// the two columns can't be compared as strings.
std::string _now_local() {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string s = timeutil::format_local(now);  // "YYYY-MM-DD HH:MM:SS"
  if (s.size() > 10) s[10] = 'T';
  return s;
}

// JSON null becomes SQL NULL rather than the text "null"; load_action turns a NULL column back
// into JSON null.
std::optional<std::string> _json_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return dump_json(v);
}

// An entry named by id or pattern that is on the blacklist now.
bool _removes_blacklist_entry(const Json& args) {
  auto& conn = db::get_conn();
  // An integer entry_id wins, and the pattern is then ignored even when both are given.
  if (args.contains("entry_id") && args["entry_id"].is_number_integer())
    return conn.scalar("SELECT 1 FROM sender_lists WHERE id = ? AND list_type = 'blacklist'", {args["entry_id"].get<long long>()})
        .has_value();
  std::string pattern = text::lower_ascii(text::trim(args.value("pattern", std::string())));
  return conn.scalar("SELECT 1 FROM sender_lists WHERE pattern = ? AND list_type = 'blacklist'", {pattern}).has_value();
}

// Null, [] and {} all mean that nothing can be undone. Writers store SQL NULL for them, and
// undo_action refuses such a record.
bool _has_undo(const Json& undo) { return !undo.is_null() && !(undo.is_array() && undo.empty()) && !(undo.is_object() && undo.empty()); }

// Passing no error keeps the one already in the row, through COALESCE; this function can replace
// an error but can't clear it. decided_at is overwritten on each call, so it holds the time of the
// latest status change made here.
void _set_status(long long id, const std::string& status, const std::optional<std::string>& error = std::nullopt) {
  db::get_conn().run("UPDATE ai_actions SET status = ?, error = COALESCE(?, error), decided_at = ? WHERE id = ?",
                     {status, error, _now_local(), id});
}

}  // namespace

// Inserts one row and returns its id. Null arguments are stored as an empty object, so params_json
// holds JSON text either way.
long long record_action(const ActionRecord& r) {
  auto& conn = db::get_conn();
  std::optional<std::string> decided;
  // A pending action has no decision time yet; one recorded in any other status counts as decided
  // now.
  if (r.status != "pending") decided = _now_local();
  conn.run("INSERT INTO ai_actions(session_id, account_id, tool, params_json, mode, origin, api_key_id, status, "
           "result_json, undo_json, error, decided_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {r.session_id, r.account_id, r.tool, dump_json(r.args.is_null() ? Json::object() : r.args), r.mode, r.origin,
            r.api_key_id, r.status, _json_text(r.result), _has_undo(r.undo) ? _json_text(r.undo) : std::nullopt, r.error,
            decided});
  return conn.last_insert_id();
}

// Counts today's actions for the given accounts, where the day starts at midnight UTC and not at
// local midnight. 'approved' is counted with 'executed' because execute_action sets it before the
// tool runs, so an action in progress already uses up quota. Pending, failed, rejected and undone
// ones don't count.
DailyCounts daily_counts(const std::vector<long long>& account_ids) {
  // No accounts means zero counts without a query.
  if (account_ids.empty()) return {};
  // One placeholder per id, with the values bound separately: three ids give "(?, ?, ?)".
  std::string in = "(";
  std::vector<db::Param> params;
  for (size_t i = 0; i < account_ids.size(); ++i) {
    in += i ? ", ?" : "?";
    params.emplace_back(account_ids[i]);
  }
  in += ")";
  // The comparison yields 1 or 0 per row, so SUM counts the sends. Over no rows SUM is NULL, which
  // COALESCE turns into 0.
  auto row = db::get_conn().one_vec(
      "SELECT COALESCE(SUM(tool = 'send_draft'), 0) AS sends, COUNT(*) AS total FROM ai_actions WHERE account_id IN " + in +
          " AND created_at >= strftime('%Y-%m-%d 00:00:00', 'now') AND status IN ('executed', 'approved')",
      params);
  if (!row) return {};
  return {row->integer("sends"), row->integer("total")};
}

// Returns the reason a person must approve the call, or an empty string when none is needed. The
// checks run in order and the first match decides, so rules for a particular tool come before the
// general daily limit.
std::string approval_reason(const ApprovalContext& ctx, std::string_view tool, const Json& args) {
  const ToolSpec* tool_row = find_tool(tool);
  // Unknown tools and tools that don't write give no reason here; a caller that must tell an
  // unknown tool apart looks it up itself, as _key_refusal does.
  if (!tool_row || tool_row->kind != "write") return "";
  if (ctx.mode != "auto") return "审批模式：写操作需人工批准";
  if (tool == "set_settings") {
    std::string key = args.value("key", std::string());
    for (const char* k : SETTING_KEYS_APPROVAL)
      if (key == k) return "该设置项影响面较大（无人值守行为/隐私/成本），需人工批准";
  }
  // Whom the agent may mail unattended rests on who the user trusts; the
  // agent may not widen that, nor open the inbox to a sender, on its own.
  if (tool == "upsert_contact") return "新增或修改联系人需人工批准";
  // Blocking a sender passes, while adding to any other list needs approval, as does a missing
  // list_type, which reads as "". Removal needs approval only when the entry is on the blacklist
  // at this moment, hence the database lookup.
  if ((tool == "add_sender_list" && args.value("list_type", std::string()) != "blacklist") ||
      (tool == "remove_sender_list" && _removes_blacklist_entry(args)))
    return "放宽发件人名单（白名单、图片信任、移出黑名单）需人工批准";
  if (tool == "send_draft") {
    // A missing or non-integer draft_id becomes 0 and is looked up like any other id.
    long long draft_id = args.contains("draft_id") && args["draft_id"].is_number_integer() ? args["draft_id"].get<long long>() : 0;
    auto draft = db::get_conn().one("SELECT account_id FROM user_drafts WHERE id = ?", {draft_id});
    bool in_scope = draft && std::find(ctx.scope.begin(), ctx.scope.end(), draft->integer("account_id")) != ctx.scope.end();
    if (!in_scope) return "";  // the tool itself refuses it
    if (std::string refusal = compose::unattended_send_refusal(draft_id); !refusal.empty()) return refusal;
    // The count excludes the send being judged, so one below the limit still passes and reaching
    // the limit stops it. The numbers in this text and in the one for all actions are written out
    // by hand and must be changed along with the constants.
    if (ctx.daily_sends >= DAILY_SEND_LIMIT) return "今日自动发送已达上限（20 封）";
  }
  if (tool == "schedule_draft") return "自动模式不使用定时发送";
  // A send that passed its own checks falls through to here, so it is also held to the limit on
  // all actions.
  if (ctx.daily_actions >= DAILY_ACTION_LIMIT) return "今日 AI 动作已达上限（200 次）";
  return "";
}

namespace {

// "sender：subject" for the first ten messages named by `ids` that exist.
std::pair<size_t, Json> _touched_emails(const Json& ids_arg) {
  // Elements that aren't integers are skipped.
  std::vector<long long> ids;
  for (const auto& v : ids_arg)
    if (v.is_number_integer()) ids.push_back(v.get<long long>());
  auto rows = load_email_rows(ids);
  Json titles = Json::array();
  // Only the titles stop at ten; the returned count covers all rows found. With 25 rows the card
  // gets 25 and ten titles.
  for (size_t i = 0; i < rows.size() && i < 10; ++i) {
    std::string sender = rows[i].value("sender_name", std::string());
    if (sender.empty()) sender = rows[i].value("sender_email", std::string());
    titles.push_back(text::utf8_prefix(sender, 20) + "：" + text::utf8_prefix(rows[i].value("subject", std::string()), 30));
  }
  return {rows.size(), titles};
}

// Gives the trimmed string, or "" when the key is missing or holds another type, so a malformed
// argument still yields a card.
std::string _text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : std::string();
}

}  // namespace

// What the card shows so the user sees what the action touches, not its ids:
// the messages (sender and subject), the folder, the recipients.
Json approval_details(std::string_view tool, const Json& args, long long primary) {
  auto& conn = db::get_conn();
  // An integer account_id in the arguments takes precedence over the primary account.
  long long account = args.contains("account_id") && args["account_id"].is_number_integer() ? args["account_id"].get<long long>() : primary;
  if (tool == "delete_folder") {
    long long n = conn.scalar("SELECT COUNT(*) FROM emails WHERE account_id = ? AND folder = ?",
                              {account, args.value("name", std::string())}).value_or(0);
    return Json{{"affected_emails", n}, {"folder", _text_arg(args, "name")}, {"warn", "将删除该文件夹及其全部邮件，不可撤销"}};
  }
  if (tool == "create_folder") return Json{{"folder", _text_arg(args, "name")}};
  if (tool == "rename_folder") return Json{{"folder", _text_arg(args, "old") + " → " + _text_arg(args, "new")}};
  if (tool == "send_draft") {
    long long draft_id = args.contains("draft_id") && args["draft_id"].is_number_integer() ? args["draft_id"].get<long long>() : 0;
    // Recipients and subject come from the stored draft, since the arguments carry just its id. If
    // the draft is gone, the card has no details.
    auto d = conn.one("SELECT to_addrs, subject FROM user_drafts WHERE id = ?", {draft_id});
    if (d) return Json{{"to", d->text("to_addrs")}, {"subject", d->text("subject")}, {"warn", "发送不可撤销"}};
    return Json::object();
  }
  if (tool == "create_draft") return Json{{"to", _text_arg(args, "to")}, {"subject", _text_arg(args, "subject")}};
  // Shared by the tools that name messages through "ids"; the individual tools then add a warning
  // or a target folder.
  if (args.contains("ids") && args["ids"].is_array()) {
    auto [n, titles] = _touched_emails(args["ids"]);
    Json out{{"affected_emails", n}, {"titles", titles}};
    if (tool == "trash_emails") out["warn"] = "将移入废纸篓";
    if (tool == "move_emails") out["folder"] = _text_arg(args, "folder");
    if (tool == "archive_emails") {
      // The archive folder of the messages' own account.
      long long first = !args["ids"].empty() && args["ids"][0].is_number_integer() ? args["ids"][0].get<long long>() : 0;
      // The first id picks the account. If that message has no row, the account chosen at the top
      // is used.
      out["folder"] = store::archive_folder_name(
          conn.scalar("SELECT account_id FROM emails WHERE id = ?", {first}).value_or(account));
    }
    return out;
  }
  return Json::object();
}

// Returns JSON null when there is no such row, which callers test before reading any field.
Json load_action(long long action_id) {
  auto row = db::get_conn().one("SELECT * FROM ai_actions WHERE id = ?", {action_id});
  if (!row) return nullptr;
  Json out = row->to_json();
  // These columns keep their names but hold parsed values from here on, not text. SQL NULL and
  // text that doesn't parse both become JSON null.
  for (const char* col : {"params_json", "result_json", "undo_json"}) {
    auto t = row->opt_text(col);
    auto parsed = t ? parse_json(*t) : std::nullopt;
    out[col] = parsed ? *parsed : Json(nullptr);
  }
  return out;
}

namespace {

// The "refused" flag lets a caller tell a decision the key may not make from an action that
// failed.
Json _refused(const std::string& message) { return Json{{"error", message}, {"refused", true}}; }

// Why an API key may not make this decision; empty when it may.
std::string _key_refusal(const Json& rec, std::string_view decision, const Json& args, const Decider& by) {
  const bool own = rec.value("origin", std::string()) == "api" && rec["api_key_id"].is_number_integer() &&
                   rec["api_key_id"].get<long long>() == by.api_key_id;
  // Checked before the decision is looked at, so a key can't reject a foreign action either.
  if (!own) return "该 Key 只能决定它自己发起的运行中的动作，其他动作请在 Velmo 中处理";
  // Turning down its own action needs no scope and uses no quota.
  if (decision != "approve") return "";
  const std::string tool = rec.value("tool", std::string());
  const ToolSpec* tool_row = find_tool(tool);
  if (!tool_row) return "";  // failed below as an unknown tool
  // The "send" grant asks for the send scope; any other grant comes down to "write".
  const std::string needed = tool_row->grant == "send" ? "send" : "write";
  if (std::find(by.scopes.begin(), by.scopes.end(), needed) == by.scopes.end())
    return "该 Key 缺少所需 scope：" + needed + "（到 设置-API 调整）";
  std::vector<long long> scope;
  if (rec["account_id"].is_number_integer()) scope.push_back(rec["account_id"].get<long long>());
  DailyCounts today = daily_counts(scope);
  // The mode is fixed to "auto" whatever mode the action was recorded in: a key may approve just
  // what the agent could have done unattended. The action itself is still pending, so it isn't in
  // today's counts.
  std::string reason = approval_reason(ApprovalContext{"auto", scope, today.sends, today.actions}, tool, args);
  if (!reason.empty()) return "该操作需用户在 Velmo 中批准：" + reason;
  return "";
}

}  // namespace

// Takes a pending action to its end: 'rejected', or 'approved' while the tool runs and then
// 'executed' or 'failed'. Unknown tools and bad arguments go straight to 'failed'. Problems come
// back as an "error" field in the answer.
Json execute_action(long long action_id, std::string_view decision, const Json& args_override, const Decider& by) {
  Json rec = load_action(action_id);
  if (rec.is_null()) return Json{{"error", "动作不存在"}};
  std::string status = rec.value("status", std::string());
  // An action is decided once; a later call gets its current status back as an error.
  if (status != "pending") return Json{{"error", "该动作已是 " + status + " 状态"}};
  // The override replaces the stored arguments as a whole; fields it leaves out aren't filled in
  // from the record.
  Json args = args_override.is_null() ? rec["params_json"] : args_override;
  if (by.api) {
    // The key's limits are checked against the normalized arguments, the same form the tool will
    // run with.
    Json checked = args;
    if (decision == "approve") {
      try {
        checked = normalize_args(rec.value("tool", std::string()), args);
      } catch (const ArgumentProblem&) {
        // reported below as on any decision
      }
    }
    // Returns before any status is written, so the action stays pending and the user can still
    // decide it.
    if (std::string refusal = _key_refusal(rec, decision, checked, by); !refusal.empty()) return _refused(refusal);
  }
  if (decision == "reject") {
    _set_status(action_id, "rejected");
    forget_action(action_id);
    return Json{{"status", "rejected"}, {"summary", "已拒绝"}};
  }
  std::string tool = rec.value("tool", std::string());
  const ToolSpec* tool_row = find_tool(tool);
  if (!tool_row) {
    _set_status(action_id, "failed", "未知工具");
    return Json{{"error", "未知工具"}};
  }
  Json normalized;
  try {
    normalized = normalize_args(tool, args);
  } catch (const ArgumentProblem& e) {
    std::string msg = std::string("参数校验失败：") + e.what();
    _set_status(action_id, "failed", msg);
    return Json{{"error", msg}};
  }
  std::optional<long long> account = rec["account_id"].is_number_integer() ? std::optional(rec["account_id"].get<long long>()) : std::nullopt;
  if (account) {
    // Grants are read again now because they may have changed while the action waited. A lost
    // grant ends it as 'rejected', not 'failed'.
    auto grants = resolve_grants({*account});
    if (!grants.count(std::string(tool_row->grant))) {
      _set_status(action_id, "rejected", "授权已变更，权限不足");
      forget_action(action_id);
      return Json{{"error", "授权已变更，权限不足，动作被拒绝"}};
    }
  }
  auto& conn = db::get_conn();
  // Written before the tool runs: the row then holds the arguments really used, counts towards the
  // daily limits, and is no longer pending. If the process dies midway it stays 'approved', and
  // the pending check above keeps it from running a second time.
  conn.run("UPDATE ai_actions SET params_json = ?, status = 'approved', decided_at = ? WHERE id = ?",
           {dump_json(normalized), _now_local(), action_id});
  // A record without an account runs with account 0 and an empty scope.
  Json result = execute(tool, normalized, account.value_or(0), account ? Scope{*account} : Scope{});
  // The presence of an "error" key is what marks failure, whatever its value.
  bool ok = !result.contains("error");
  if (ok) attribute_write(tool, normalized, rec.value("origin", std::string()));
  Json undo;
  // The undo data moves to its own column and is taken out of the result, so neither result_json
  // nor the returned answer contains it.
  if (ok && result.contains("undo")) {
    undo = result["undo"];
    result.erase("undo");
  }
  std::optional<std::string> error;
  if (!ok) error = result["error"].is_string() ? result["error"].get<std::string>() : dump_json(result["error"]);
  // Sets error directly, without the COALESCE of _set_status, so success leaves it NULL.
  conn.run("UPDATE ai_actions SET status = ?, result_json = ?, undo_json = ?, error = ?, decided_at = ? WHERE id = ?",
           {ok ? "executed" : "failed", dump_json(result), _has_undo(undo) ? _json_text(undo) : std::nullopt, error,
            _now_local(), action_id});
  if (!ok) {
    // Must come before forget_action, which erases the link to the run. The lock has to end with
    // this block, because forget_action takes the same non-recursive mutex. Actions without a link
    // aren't counted.
    std::lock_guard lock(g_links_mutex);
    auto it = g_action_runs.find(action_id);
    if (it != g_action_runs.end()) g_failed_writes[it->second] += 1;
  }
  forget_action(action_id);
  return Json{{"status", ok ? "executed" : "failed"}, {"summary", summarize_result(tool, result)}, {"result", result}};
}

namespace {

// Moves one message back to where it came from. The row is read afresh: the
// message may have moved again since. Returns false when the row is gone.
bool _move_back(const Json& item) {
  long long id = item.value("id", 0LL);
  auto& conn = db::get_conn();
  auto row = conn.one("SELECT account_id, folder, uid FROM emails WHERE id = ?", {id});
  if (!row) return false;
  std::string from_folder = item.value("from_folder", std::string("INBOX"));
  // The account saved with the undo data is preferred; the row's own is the fallback.
  long long account = item.value("account_id", row->integer("account_id"));
  auto handle = mail::load_account(account);
  auto session = mail::open_imap(handle);
  auto new_uid = mail::imap::move_email(*session, row->text("folder"), row->integer("uid"), from_folder);
  // Folder and UID change together, since an IMAP UID has meaning only within its folder. Without
  // a new UID the row is left as it was.
  if (new_uid)
    conn.run("UPDATE emails SET folder = ?, uid = ?, archived_local = 0 WHERE id = ?", {from_folder, *new_uid, id});
  return true;
}

}  // namespace

// Reverses an executed action from the undo data saved with it, in a way that depends on the tool.
// Success sets 'undone', so the status check refuses a second undo.
Json undo_action(long long action_id) {
  Json rec = load_action(action_id);
  if (rec.is_null()) return Json{{"error", "动作不存在"}};
  if (rec.value("status", std::string()) != "executed") return Json{{"error", "仅已执行的动作可撤销"}};
  const Json& undo = rec["undo_json"];
  if (!_has_undo(undo)) return Json{{"error", "该动作不支持撤销（如发送不可撤销）"}};
  std::string tool = rec.value("tool", std::string());
  auto& conn = db::get_conn();
  long long count = 0;
  std::vector<long long> missing;
  if (tool == "set_category" && undo.is_array()) {
    for (const auto& item : undo) {
      // Category and importance differ when absent: a null category is written as SQL NULL, a null
      // importance as an empty string.
      Json category = item.value("category", Json(nullptr));
      Json importance = item.value("importance", Json(nullptr));
      // needs_reply may have been saved as a boolean or as a number; true and 1 both become 1,
      // false and 0 become 0.
      conn.run("UPDATE emails SET category = ?, importance = ?, needs_reply = ? WHERE id = ?",
               {category.is_string() ? std::optional(category.get<std::string>()) : std::nullopt,
                importance.is_string() ? importance.get<std::string>() : std::string(),
                item.value("needs_reply", Json(false)).is_boolean() ? (item["needs_reply"].get<bool>() ? 1 : 0)
                                                                     : (item.value("needs_reply", 0LL) ? 1 : 0),
                item.value("id", 0LL)});
      ++count;
    }
  } else if ((tool == "mark_emails" || tool == "star_emails") && undo.is_array()) {
    const char* key = tool == "mark_emails" ? "read" : "star";
    for (const auto& item : undo) {
      long long account = item.value("account_id", 0LL);
      // Runs the same tool again with the earlier value, one message at a time because each may
      // have had a different one: of two messages marked read, the one that was read before stays
      // read. It calls execute directly, without record_action.
      execute(tool, Json{{"ids", Json::array({item.value("id", 0LL)})}, {key, item.value("was", Json(false))}}, account);
      ++count;
    }
  } else if ((tool == "archive_emails" || tool == "move_emails") && undo.is_array()) {
    for (const auto& item : undo) {
      // A message whose row is gone (a move that got no new UID drops it)
      // cannot be found on the server from here; it is skipped, named in the
      // answer and in the record's error, and not counted as undone.
      if (_move_back(item)) ++count;
      else missing.push_back(item.value("id", 0LL));
    }
  } else if (tool == "rename_folder" && undo.is_object()) {
    // value() returns a copy, and binding it to a const reference keeps it alive to the end of
    // this branch. The saved names are passed on unswapped, so the undo data must already hold
    // them in the reverse direction.
    const Json& a = undo.value("args", Json::object());
    try {
      mailbox::rename_folder(a.value("account_id", 0LL), a.value("old", std::string()), a.value("new", std::string()));
      count = 1;
    } catch (const std::exception& e) {
      log::Logger("agent").warning("undo of a folder rename failed: {}", e.what());
      count = 0;
    }
  } else {
    // Leaves before the status update, so the record stays 'executed'.
    return Json{{"error", "该动作类型不支持撤销"}};
  }
  std::optional<std::string> note;
  if (!missing.empty()) note = "撤销时有 " + std::to_string(missing.size()) + " 封邮件已不在本地，未能移回";
  // With nothing missing the note is empty and the row's error column keeps its value.
  _set_status(action_id, "undone", note);
  Json out{{"undone", count}};
  if (!missing.empty()) out["missing"] = missing;
  return out;
}

// Removes the record in any status; what the action did to the mailbox is not reversed.
Json delete_action(long long action_id) {
  int n = db::get_conn().run("DELETE FROM ai_actions WHERE id = ?", {action_id});
  if (n == 0) return Json{{"error", "记录不存在"}};
  return Json{{"deleted", 1}};
}

Json clear_actions(std::string_view scope) {
  auto& conn = db::get_conn();
  int n = 0;
  // "old" keeps executed sends however old they are. The other two scopes have no age limit, and
  // "all" deletes pending actions and executed sends too.
  if (scope == "old")
    n = conn.run("DELETE FROM ai_actions WHERE created_at < datetime('now', '-90 days') "
                 "AND NOT (tool = 'send_draft' AND status = 'executed')");
  else if (scope == "failed")
    n = conn.run("DELETE FROM ai_actions WHERE status IN ('failed', 'rejected')");
  else if (scope == "all")
    n = conn.run("DELETE FROM ai_actions");
  else
    return Json{{"error", "scope 需为 old/failed/all"}};
  return Json{{"deleted", n}};
}

// Meant to run after the tool has succeeded, as execute_action does. It relabels the contact from
// agent to API only while its source is still the agent's, so a contact with another source keeps
// it.
void attribute_write(std::string_view tool, const Json& args, std::string_view origin) {
  if (tool != "upsert_contact" || origin != "api") return;
  db::get_conn().run("UPDATE contacts SET source = ? WHERE email = ? AND source = ?",
                     {contacts::SOURCE_API, contacts::normalize_email(args.value("email", std::string())),
                      contacts::SOURCE_AGENT});
}

// The link has to exist before execute_action finishes for a failure to count against the run.
// Linking the same action again replaces the run.
void link_action(long long action_id, long long run_id) {
  std::lock_guard lock(g_links_mutex);
  g_action_runs[action_id] = run_id;
}
// Does nothing when the action has no link.
void forget_action(long long action_id) {
  std::lock_guard lock(g_links_mutex);
  g_action_runs.erase(action_id);
}
// The first failure creates the run's entry, which starts from zero.
void add_failed_write(long long run_id) {
  std::lock_guard lock(g_links_mutex);
  g_failed_writes[run_id] += 1;
}
long long failed_writes(long long run_id) {
  std::lock_guard lock(g_links_mutex);
  // Looked up with find, since operator[] would add an entry for each run merely asked about.
  auto it = g_failed_writes.find(run_id);
  return it == g_failed_writes.end() ? 0 : it->second;
}
// Counts stay in memory until dropped here, and asking afterwards gives 0.
void drop_failed_writes(long long run_id) {
  std::lock_guard lock(g_links_mutex);
  g_failed_writes.erase(run_id);
}

}  // namespace velmo::agent
