// Single actions and batch flag changes, server first.
#include "mailbox/email_actions.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "store/email_error.hpp"
#include "mailbox/imap_batch.hpp"
#include "store/local_mail.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::mailbox {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("emails");
  return logger;
}

struct FlagChange {
  const char* flag;    // IMAP system flag
  const char* column;  // local column
  bool value;
};

// Also the test for whether an action is a flag action: nullopt means it is not, and callers
// branch on that.
std::optional<FlagChange> _flag_change(const std::string& action) {
  if (action == "read") return FlagChange{mail::imap::SEEN_FLAG, "is_read", true};
  if (action == "unread") return FlagChange{mail::imap::SEEN_FLAG, "is_read", false};
  if (action == "star") return FlagChange{mail::imap::FLAGGED_FLAG, "starred", true};
  if (action == "unstar") return FlagChange{mail::imap::FLAGGED_FLAG, "starred", false};
  return std::nullopt;
}

[[noreturn]] void _unknown(const std::string& action) {
  throw store::EmailError(ErrorKind::invalid_input, "未知操作：" + action);
}

// The destination of "move": given and not blank.
std::string _move_target(const std::optional<std::string>& folder) {
  // A missing folder and one of blanks only both end up empty here, so one check refuses both.
  std::string target = folder ? std::string(text::trim(*folder)) : std::string();
  if (target.empty()) throw store::EmailError(ErrorKind::invalid_input, "move 需要目标文件夹");
  return target;
}

// Server replies may hold bytes that are not UTF-8, so the text is converted before it becomes
// part of an error message.
std::string _error_text(const std::exception& e) { return text::to_valid_utf8(e.what()); }

struct Row {
  long long id;
  long long account_id;
  std::string folder;
  long long uid;
};

// The rows of these ids that exist, in the order of `ids`.
std::vector<Row> _rows(const std::vector<long long>& ids) {
  std::vector<Row> out;
  for (const auto& r : store::email_rows("account_id, folder, uid", ids)) {
    out.push_back(Row{r.integer("id"), r.integer("account_id"), r.text("folder"), r.integer("uid")});
  }
  return out;
}

// Sets or clears the flag on every UID of every folder, one command per
// folder (cut into several only for very long UID sets).
void _store_flags(mail::imap::ImapSession& session, const std::vector<Row>& rows, const FlagChange& change) {
  // The map sorts by folder name; this list keeps the folders in the order the rows first name
  // them.
  std::vector<std::string> order;
  std::map<std::string, std::vector<long long>> by_folder;
  for (const auto& r : rows) {
    auto [it, added] = by_folder.try_emplace(r.folder);
    if (added) order.push_back(r.folder);
    it->second.push_back(r.uid);
  }
  for (const auto& folder : order) {
    // UIDs count only within the selected mailbox, so each folder is selected before its UID STORE
    // commands.
    session.select(folder);
    for (const auto& set : store::uid_sets(by_folder[folder])) {
      // The .SILENT forms ask the server not to send the new flags back for each message; only the
      // named flag is added or removed, the others stay.
      session.run(mail::imap::cmd_uid_store(set, change.value ? "+FLAGS.SILENT" : "-FLAGS.SILENT", change.flag));
    }
  }
}

void _set_local_flag(const std::vector<Row>& rows, const FlagChange& change) {
  db::tx([&](db::Connection& c) {
    // A column name cannot be bound as a parameter. It is joined into the SQL here and comes only
    // from the literals in _flag_change.
    std::string sql = std::string("UPDATE emails SET ") + change.column + " = ? WHERE id = ?";
    for (const auto& r : rows) c.run(sql, {change.value ? 1 : 0, r.id});
  });
}

// Works account by account, each with its own session, so a failing account does not stop the
// next. With three messages in one account and two in another whose login fails, the result is
// updated 3, failed 2. Ids without a row are in neither count.
BatchOutcome _batch_flags(const std::vector<long long>& ids, const FlagChange& change) {
  std::vector<long long> accounts;
  std::map<long long, std::vector<Row>> groups;
  for (auto& r : _rows(ids)) {
    auto [it, added] = groups.try_emplace(r.account_id);
    if (added) accounts.push_back(r.account_id);
    it->second.push_back(std::move(r));
  }
  long long updated = 0;
  long long failed = 0;
  for (long long account_id : accounts) {
    const auto& rows = groups[account_id];
    try {
      mail::AccountHandle handle = mail::load_account(account_id);
      auto session = mail::open_imap(handle);
      _store_flags(*session, rows, change);
      // Reached only when the server took every command for the account. An exception before this
      // leaves its local rows unchanged and counts them all as failed.
      _set_local_flag(rows, change);
      updated += static_cast<long long>(rows.size());
    } catch (const std::exception& e) {
      _log().warning("账号 {} 的批量标记失败: {}", account_id, e.what());
      failed += static_cast<long long>(rows.size());
    }
  }
  return BatchOutcome{std::nullopt, updated, failed};
}

}  // namespace

bool is_flag_action(const std::string& action) { return _flag_change(action).has_value(); }

bool is_move_action(const std::string& action) {
  return action == "trash" || action == "move" || action == "archive" || action == "unarchive";
}

// Runs in three stages: check the row and the action, change the server, then change the local
// row. An unknown action or a blank move target is refused before any connection is opened.
void email_action(long long email_id, const std::string& action, const std::optional<std::string>& folder) {
  auto found =
      db::get_conn().one("SELECT id, account_id, folder, uid, sender_email FROM emails WHERE id = ?", {email_id});
  if (!found) throw store::EmailError(ErrorKind::not_found, store::EMAIL_NOT_FOUND);
  Row row{found->integer("id"), found->integer("account_id"), found->text("folder"), found->integer("uid")};
  // The user tidied one message away by hand: told like a batch of one, with
  // the sender read before a delete removes the row.
  auto tell_done = [&] {
    batch_done_hooks().run(BatchDone{action, {BatchMessage{row.id, row.account_id, found->text("sender_email")}}});
  };
  if (action == "archive" || action == "unarchive") {
    // archive_one opens its own session and updates the local row itself, so the stages below are
    // skipped. Unarchiving is not told to the hooks.
    archive_one(row.id, row.account_id, row.folder, row.uid, action == "archive");
    if (action == "archive") tell_done();
    return;
  }
  auto change = _flag_change(action);
  std::string target;
  if (action == "move") {
    target = _move_target(folder);
  } else if (!change && action != "trash") {
    _unknown(action);
  }

  mail::AccountHandle handle = mail::load_account(row.account_id);  // a MailError keeps its own kind
  std::optional<long long> new_uid;
  try {
    auto session = mail::open_imap(handle);
    if (change) {
      mail::imap::set_flag(*session, row.folder, row.uid, change->flag, change->value);
    } else if (action == "trash") {
      mail::imap::trash_email(*session, row.folder, row.uid);
    } else {
      // Stays empty when the server does not report the UID the message got in the target folder.
      new_uid = mail::imap::move_email(*session, row.folder, row.uid, target);
    }
  } catch (const std::exception& e) {
    throw store::EmailError(ErrorKind::upstream_failure, "服务器操作失败：" + _error_text(e));
  }

  // Outside the try block, so a database error here is not reported as a failed server operation.
  if (change) {
    _set_local_flag({row}, *change);
  } else if (action == "trash" || !new_uid) {
    // After a move without a new UID the old folder and UID no longer point at the message, so the
    // row cannot be kept.
    store::delete_local_emails({row.id});
  } else {
    // False as for a plain "move" in the batch job, which passes true only for archive and
    // unarchive.
    store::place_local_email(row.id, target, *new_uid, false);
  }
  if (action == "trash") tell_done();
}

BatchOutcome batch_action(std::vector<long long> ids, const std::string& action,
                          const std::optional<std::string>& folder) {
  if (ids.empty()) throw store::EmailError(ErrorKind::invalid_input, "ids 为空");
  std::vector<long long> unique;
  std::set<long long> seen;
  for (long long id : ids) {
    // Keeps the first occurrence and the order: 5, 3, 5 becomes 5, 3. Without this a repeated id
    // would be counted twice in the flag totals.
    if (seen.insert(id).second) unique.push_back(id);
  }
  auto change = _flag_change(action);
  // The action and the move target are checked here, on the request, so a bad one is refused at
  // once and no job is queued for it.
  if (!change && !is_move_action(action)) _unknown(action);
  std::optional<std::string> target;
  if (action == "move") target = _move_target(folder);
  if (change) return _batch_flags(unique, *change);
  // Both counts are zero because nothing has moved yet; the job reports its own in its result.
  return BatchOutcome{submit_imap_batch(unique, action, target), 0, 0};
}

}  // namespace velmo::mailbox
