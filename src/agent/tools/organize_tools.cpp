// The agent's mailbox organising tools: read and star flags, archive, move,
// trash, folder create/rename/delete, local classification marks and starting
// a sync. Every server change goes through the same mailbox operations as the
// UI routes (mailbox/, mail/imap/ and store/local_mail.hpp), server first and
// local rows after, and each tool that can be undone hands back its undo data
// under "undo" (execute_action moves it into the audit record).
//
// Batch moves never fail as a whole because of one account: each account runs
// in its own guarded block and its rows are counted in `failed` when anything
// in that block fails.
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "agent/tools/tools.hpp"
#include "ai/categories.hpp"
#include "ai/digest.hpp"
#include "ai/pipeline.hpp"
#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "mailbox/email_actions.hpp"
#include "mailbox/folder_ops.hpp"
#include "mailbox/imap_batch.hpp"
#include "store/folder_cache.hpp"
#include "store/local_mail.hpp"
#include "sync/sync_engine.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::agent::ops {

namespace {

// The logger is built on the first call and then shared by the tools in this namespace block.
const log::Logger& _log() {
  static const log::Logger logger("agent");
  return logger;
}

// Keeps the first occurrence of each integer and drops the rest, so [5, "7", 5, 3] gives [5, 3].
// Removing duplicates matters for moves, where a second pass over the same message would look for
// it in a folder it has already left. A missing or non-array argument gives an empty list.
std::vector<long long> _ids(const Json& args) {
  std::vector<long long> out;
  auto it = args.find("ids");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_integer() && std::find(out.begin(), out.end(), v.get<long long>()) == out.end())
      out.push_back(v.get<long long>());
  }
  return out;
}

// The rows of the ids, after the scope guard.
std::vector<Json> _guarded_rows(const Json& args, const Scope& scope) {
  auto rows = load_email_rows(_ids(args));
  // The guard sits between loading and returning, so a tool that gets its rows here has made no
  // server or local change when the guard raises.
  scope_guard(rows, scope);
  return rows;
}

// Rows grouped by account, accounts in the order they first appear.
std::vector<std::pair<long long, std::vector<Json>>> _by_account(const std::vector<Json>& rows) {
  // A vector of pairs keeps the order of first appearance, which a map sorted by account id would
  // lose. Rows from accounts 2, 1, 2 become group 2 with two rows, then group 1 with one.
  std::vector<std::pair<long long, std::vector<Json>>> groups;
  for (const auto& r : rows) {
    long long acc = r.value("account_id", 0LL);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == acc; });
    if (it == groups.end()) {
      groups.push_back({acc, {}});
      // push_back may reallocate and invalidate the iterator, so it is set again to the new last
      // group before the row is added.
      it = std::prev(groups.end());
    }
    it->second.push_back(r);
  }
  return groups;
}

std::string _trimmed(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

// The call may name another account; a missing or non-integer account_id falls back to the
// session's primary one.
long long _account(const Json& args, long long primary) {
  auto it = args.find("account_id");
  if (it != args.end() && it->is_number_integer()) return it->get<long long>();
  return primary;
}

// A missing flag argument means true, an explicit null false.
bool _flag_value(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return true;
  if (it->is_null()) return false;
  return it->is_boolean() ? it->get<bool>() : true;
}

// Shared by the read and star tools. `key` names the boolean argument, `column` the row field
// holding the old state, and `on`/`off` the action words given to both the server and the local
// update. mark_emails with read=false thus runs "unread" and records each row's former is_read.
Json _set_flag(const Json& args, const Scope& scope, const char* key, const char* column, const char* on,
               const char* off) {
  auto rows = _guarded_rows(args, scope);
  bool value = _flag_value(args, key);
  Json undo = Json::array();
  std::vector<long long> ids;
  for (const auto& r : rows) {
    // The old state is kept per message, since a batch can mix read and unread mail and one shared
    // value could not restore both.
    undo.push_back(Json{{"id", r["id"]}, {"account_id", r["account_id"]}, {"was", r.value(column, 0LL) != 0}});
    ids.push_back(r.value("id", 0LL));
  }
  std::string action = value ? on : off;
  // Every account's server first; a failure ends the tool before any local
  // row changes, so the local copy never shows a flag the server lacks.
  for (const auto& [account, group] : _by_account(rows)) {
    std::vector<long long> group_ids;
    for (const auto& r : group) group_ids.push_back(r.value("id", 0LL));
    mailbox::store_flags_on_server(account, group_ids, action);
  }
  // Reached only after every account's server call returned. One call covers all accounts, and an
  // empty selection skips it.
  if (!ids.empty()) mailbox::set_local_flags(ids, action);
  // Counts the selected rows, including those that already had the requested state.
  return Json{{"updated", static_cast<long long>(rows.size())}, {"undo", undo}};
}

// Moves the rows to the archive folder (empty target) or to `target`. What
// the agent tidies away is not told to the rule observations: a rule
// proposal stands on the user's own clicks, and a hostile mail could steer
// the agent into "teaching" it a sender.
Json _move(const Json& args, const Scope& scope, const std::string& target, const char* count_key) {
  auto rows = _guarded_rows(args, scope);
  Json undo = Json::array();
  long long moved = 0;
  long long failed = 0;
  for (const auto& [account, group] : _by_account(rows)) {
    // The handle, the session and the target lookup are inside the guarded block too, so a failed
    // login for one account does not keep the next one from being processed.
    try {
      mail::AccountHandle handle = mail::load_account(account);
      auto session = mail::open_imap(handle);
      // The archive folder is resolved per account through the open session, as its name can
      // differ between accounts. A given target is used as it stands for each account.
      std::string dest = target.empty() ? mailbox::ensure_archive_with_mb(*session, account) : target;
      for (const auto& r : group) {
        long long id = r.value("id", 0LL);
        std::string from_folder = r.value("folder", std::string());
        long long from_uid = r.value("uid", 0LL);
        auto new_uid = mail::imap::move_email(*session, from_folder, from_uid, dest);
        // IMAP UIDs are valid only within one folder, so the row can follow the message only when
        // the new UID is known. Otherwise the local row is removed, because keeping it would pair
        // the new folder with a UID that does not belong there.
        if (new_uid) store::place_local_email(id, dest, *new_uid, true);
        else store::delete_local_emails({id});
        // Recorded after the move of that message went through, so when a later message in the
        // group fails, the earlier moves still have their undo data. The old folder and UID come
        // from values read before the local row changed.
        undo.push_back(Json{{"id", id}, {"account_id", account}, {"from_folder", from_folder}, {"from_uid", from_uid}});
        ++moved;
      }
    } catch (const std::exception& e) {
      _log().warning("账号 {} 的移动失败: {}", account, e.what());
      failed += static_cast<long long>(group.size());
    }
  }
  // The count is stored under "archived" or "moved" as the caller asked, and the matching summary
  // function reads that same key.
  return Json{{count_key, moved}, {"failed", failed}, {"undo", undo}};
}

// The failure part appears only when something failed: three archived and two failed reads "已归档 3
// 封，失败 2".
std::string _with_failed(std::string text, const Json& result) {
  long long failed = result.value("failed", 0LL);
  if (failed > 0) text += "，失败 " + std::to_string(failed);
  return text;
}

// Also used for names, despite returning counts in most summaries: a string comes back without
// JSON quotes. A missing key reads as "0".
std::string _num(const Json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end()) return "0";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

Json mark_emails(const Json& args, long long, const Scope& scope) {
  return _set_flag(args, scope, "read", "is_read", "read", "unread");
}

Json star_emails(const Json& args, long long, const Scope& scope) {
  return _set_flag(args, scope, "star", "starred", "star", "unstar");
}

// The empty target is what makes _move look up each account's archive folder.
Json archive_emails(const Json& args, long long, const Scope& scope) { return _move(args, scope, {}, "archived"); }

Json move_emails(const Json& args, long long, const Scope& scope) {
  std::string folder = _trimmed(args, "folder");
  // An empty name must be refused here, because _move would take it as a request to archive.
  if (folder.empty()) return Json{{"error", "缺少目标文件夹"}};
  return _move(args, scope, folder, "moved");
}

Json trash_emails(const Json& args, long long, const Scope& scope) {
  auto rows = _guarded_rows(args, scope);
  long long trashed = 0;
  long long failed = 0;
  for (const auto& [account, group] : _by_account(rows)) {
    try {
      mail::AccountHandle handle = mail::load_account(account);
      auto session = mail::open_imap(handle);
      std::vector<long long> ids;
      for (const auto& r : group) {
        mail::imap::trash_email(*session, r.value("folder", std::string()), r.value("uid", 0LL));
        ids.push_back(r.value("id", 0LL));
      }
      // Local rows go in one call once the whole group has been trashed on the server, keeping the
      // order server first, local second.
      store::delete_local_emails(ids);
      // Added last in the block, so an account counts either wholly as trashed or wholly as
      // failed. With two accounts of 3 and 2 messages where the second fails, the result is
      // trashed 3 and failed 2. The answer has no "undo" entry.
      trashed += static_cast<long long>(ids.size());
    } catch (const std::exception& e) {
      _log().warning("账号 {} 的删除失败: {}", account, e.what());
      failed += static_cast<long long>(group.size());
    }
  }
  return Json{{"trashed", trashed}, {"failed", failed}};
}

Json create_folder(const Json& args, long long primary, const Scope&) {
  std::string name = args.value("name", Json("")).is_string() ? args["name"].get<std::string>() : std::string();
  mailbox::create_folder(_account(args, primary), name);
  return Json{{"created", name}};
}

Json rename_folder(const Json& args, long long primary, const Scope&) {
  long long account = _account(args, primary);
  std::string old_name = _trimmed(args, "old");
  std::string new_name = _trimmed(args, "new");
  // Both names are trimmed first, so a name of blanks alone is refused before the server is
  // contacted.
  if (old_name.empty() || new_name.empty()) return Json{{"error", "缺少原名称或新名称"}};
  mailbox::rename_folder(account, old_name, new_name);
  return Json{{"renamed", old_name + " → " + new_name},
              {"undo", Json{{"tool", "rename_folder"},
                            {"args", Json{{"account_id", account}, {"old", new_name}, {"new", old_name}}}}}};
}

Json delete_folder(const Json& args, long long primary, const Scope&) {
  long long account = _account(args, primary);
  std::string name = _trimmed(args, "name");
  if (name.empty()) return Json{{"error", "缺少文件夹名"}};
  // Counted before the deletion, while the folder's rows are still in the table. The figure is the
  // number of locally stored messages, which can differ from what the server holds.
  auto n = db::get_conn().one("SELECT COUNT(*) AS n FROM emails WHERE account_id = ? AND folder = ?", {account, name});
  long long count = n ? n->integer("n") : 0;
  mailbox::delete_folder(account, name);
  return Json{{"deleted", name}, {"emails_removed", count}, {"note", "文件夹及其邮件已从服务器删除，不可撤销"}};
}

Json set_category(const Json& args, long long, const Scope& scope) {
  auto rows = _guarded_rows(args, scope);
  if (rows.empty()) return Json{{"error", "邮件不存在"}};
  std::string category = _trimmed(args, "category");
  // An empty category passes, as it means "clear". An unknown one is answered with the sorted list
  // of valid keys, so the model can correct its call.
  if (!category.empty() && !ai::is_category(category)) {
    std::vector<std::string> keys;
    for (const auto& c : ai::categories()) keys.emplace_back(c.key);
    std::sort(keys.begin(), keys.end());
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    return Json{{"error", "未知分类 " + category + "（可选：" + list + " 或空=清除）"}};
  }
  // Presence is tracked apart from the value: leaving importance out keeps the stored one, while
  // an empty string is written and clears it. needs_reply has no empty form, so only a real
  // boolean changes it.
  bool has_importance = args.contains("importance") && args["importance"].is_string();
  std::string importance = _trimmed(args, "importance");
  if (!importance.empty() && !ai::is_importance(importance))
    return Json{{"error", "importance 需为 critical/high/normal/low"}};
  bool has_needs_reply = args.contains("needs_reply") && args["needs_reply"].is_boolean();

  Json undo = Json::array();
  // All messages change in one transaction, so an error partway leaves none of them reclassified.
  // The arguments were validated beforehand, and nothing in the loop has to refuse a value.
  db::tx([&](db::Connection& c) {
    for (const auto& r : rows) {
      long long id = r.value("id", 0LL);
      // The old values are read inside the transaction and before the updates, since the undo data
      // must describe the state being overwritten.
      auto before = c.one("SELECT category, importance, needs_reply FROM emails WHERE id = ?", {id});
      // A message deleted since its row was loaded is skipped and leaves no undo entry. "updated"
      // is taken from the undo list, so it counts only rows that were found.
      if (!before) continue;
      undo.push_back(Json{{"id", id},
                          {"category", before->text("category")},
                          {"importance", before->text("importance")},
                          {"needs_reply", before->integer("needs_reply") != 0}});
      // The column holds '' for "no category".
      c.run("UPDATE emails SET category = ? WHERE id = ?", {category, id});
      if (has_importance) c.run("UPDATE emails SET importance = ? WHERE id = ?", {importance, id});
      if (has_needs_reply) c.run("UPDATE emails SET needs_reply = ? WHERE id = ?", {args["needs_reply"].get<bool>() ? 1 : 0, id});
    }
  });
  return Json{{"updated", static_cast<long long>(undo.size())},
              {"category", category.empty() ? std::string("（清除）") : category},
              {"undo", undo}};
}

Json trigger_sync(const Json& args, long long primary, const Scope& scope) {
  long long account = _account(args, primary);
  // This tool loads no message rows that scope_guard could check, so the account itself is
  // compared with the scope before any work starts.
  if (std::find(scope.begin(), scope.end(), account) == scope.end())
    throw ToolPermissionError("账号不在当前会话范围内");
  auto row = db::get_conn().one("SELECT id, email, imap_server, imap_port FROM accounts WHERE id = ?", {account});
  if (!row) return Json{{"error", "账号不存在"}};
  std::vector<std::string> folders{"INBOX"};
  std::string archive = store::archive_folder_name(account);
  auto cached = db::get_conn().one("SELECT 1 AS x FROM folders WHERE account_id = ? AND name = ?", {account, archive});
  // INBOX is always synced; the archive folder joins only when the folder table already lists it
  // for this account, so no sync is requested for a folder not known locally.
  if (cached) folders.push_back(archive);
  Json started = sync::start_sync(account, folders);
  // Success here means the sync was started, not finished; the new mail arrives later.
  if (started.value("started", false)) return Json{{"ok", true}, {"hint", "已在后台开始同步，新邮件到齐后自动通知"}};
  Json reason = started.value("reason", Json("unknown"));
  // The reason is forced to a string, with "unknown" for a missing or differently typed value, so
  // summary_sync can print it directly.
  return Json{{"ok", false}, {"reason", reason.is_string() ? reason : Json("unknown")}};
}

Json start_organize(const Json& args, long long primary, const Scope& scope) {
  long long account = _account(args, primary);
  // Organising writes categories on the account's messages: same scope rule as a sync.
  if (std::find(scope.begin(), scope.end(), account) == scope.end())
    throw ToolPermissionError("账号不在当前会话范围内");
  // Uses the pipeline's default folder and limit; the call offers no arguments for them. The job
  // id is returned while the work goes on in the background.
  long long job = ai::submit_organize(account, ai::ORGANIZE_DEFAULT_FOLDER, ai::ORGANIZE_DEFAULT_LIMIT);
  return Json{{"job_id", job}, {"hint", "AI 整理已在后台开始，完成后通知"}};
}

Json save_brief(const Json& args, long long, const Scope&) {
  auto it = args.find("text");
  std::string text = it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  // The user is in the conversation, so storing it notifies nobody.
  Json content = ai::store_brief(text, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // The date comes from the stored brief rather than from the clock here, and is null when the
  // brief carries none.
  return Json{{"ok", true}, {"date", content.value("date", Json())}, {"note", "已存入今日 AI 摘要，「每日摘要」页可查看"}};
}

std::string summary_start_organize(const Json& r) { return "AI 整理已开始（任务 " + _num(r, "job_id") + "）"; }

std::string summary_mark(const Json& r) { return "已标记 " + _num(r, "updated") + " 封"; }
std::string summary_star(const Json& r) { return "已更新星标 " + _num(r, "updated") + " 封"; }
std::string summary_archive(const Json& r) { return _with_failed("已归档 " + _num(r, "archived") + " 封", r); }
std::string summary_move(const Json& r) { return _with_failed("已移动 " + _num(r, "moved") + " 封", r); }
std::string summary_trash(const Json& r) { return _with_failed("已删除 " + _num(r, "trashed") + " 封", r); }
std::string summary_create_folder(const Json& r) { return "已创建文件夹「" + _num(r, "created") + "」"; }
std::string summary_rename_folder(const Json& r) { return "已重命名 " + _num(r, "renamed"); }
std::string summary_delete_folder(const Json& r) {
  return "已删除文件夹「" + _num(r, "deleted") + "」（含 " + _num(r, "emails_removed") + " 封邮件）";
}
std::string summary_category(const Json& r) { return "已设置 " + _num(r, "updated") + " 封的分类"; }
std::string summary_sync(const Json& r) {
  // An answer without "ok", such as the one for an unknown account, counts as not started.
  if (r.value("ok", false)) return "已开始收信同步";
  return "同步未开始（" + _num(r, "reason") + "）";
}

}  // namespace velmo::agent::ops
