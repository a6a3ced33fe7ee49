// The "imap_batch" job and single archive moves.
#include "mailbox/imap_batch.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "store/email_error.hpp"
#include "mailbox/folder_ops.hpp"
#include "jobs/jobs.hpp"
#include "store/local_mail.hpp"
#include "sync/sync_engine.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::mailbox {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("imap_batch");
  return logger;
}

struct Row {
  long long id;
  long long account_id;
  std::string folder;
  long long uid;
  std::string sender_email;
  std::string message_id;
};

// The rows of the ids that exist, in the order of `ids`, grouped by account in
// the order accounts first appear.
std::vector<std::vector<Row>> _groups(const std::vector<long long>& ids) {
  std::vector<std::vector<Row>> groups;
  std::map<long long, size_t> index;
  for (const auto& r : store::email_rows("account_id, folder, uid, sender_email, message_id", ids)) {
    auto [pos, added] = index.try_emplace(r.integer("account_id"), groups.size());
    if (added) groups.emplace_back();
    groups[pos->second].push_back(Row{r.integer("id"), r.integer("account_id"), r.text("folder"), r.integer("uid"),
                                      r.text("sender_email"), r.text("message_id")});
  }
  return groups;
}

// The row the sync stored in `folder` for the message of a dropped row, or null.
Json _replacement(long long account_id, const std::string& folder, const Row& dropped) {
  if (dropped.message_id.empty()) return nullptr;
  auto r = db::get_conn().one(
      "SELECT id FROM emails WHERE account_id = ? AND folder = ? AND message_id = ? ORDER BY id DESC LIMIT 1",
      {account_id, folder, dropped.message_id});
  return r ? Json(r->integer("id")) : Json(nullptr);
}

// One account's messages; fills `rebuilt`, and `done` with the rows whose
// server command was accepted and whose local row now follows the server.
// Throws on any failure, with `done` telling how far it got.
void _run_group(const std::vector<Row>& rows, const std::string& action, const std::optional<std::string>& folder,
                Json& rebuilt, std::vector<Row>& done) {
  long long account_id = rows.front().account_id;
  mail::AccountHandle handle = mail::load_account(account_id);
  auto session = mail::open_imap(handle);

  if (action == "trash") {
    // Each row follows the server as soon as it accepted, as moves do below:
    // when a later message fails, what was trashed already is gone locally
    // too and the rest stay.
    for (const auto& r : rows) {
      mail::imap::trash_email(*session, r.folder, r.uid);
      store::delete_local_emails({r.id});
      done.push_back(r);
    }
    return;
  }

  bool archiving = action == "archive" || action == "unarchive";
  std::string destination;
  if (action == "archive") {
    destination = ensure_archive_with_mb(*session, account_id);
  } else if (action == "unarchive") {
    destination = "INBOX";
  } else {
    destination = folder.value_or("");
  }
  std::vector<Row> dropped;
  for (const auto& r : rows) {
    if (archiving && r.folder == destination) {
      store::clear_archived_mark(r.id);
      done.push_back(r);
      continue;
    }
    std::optional<long long> new_uid = mail::imap::move_email(*session, r.folder, r.uid, destination);
    if (new_uid) {
      store::place_local_email(r.id, destination, *new_uid, archiving);
    } else {
      store::delete_local_emails({r.id});
      dropped.push_back(r);
    }
    done.push_back(r);
  }
  if (dropped.empty()) return;
  // The server did not say where the messages went: they arrive in the
  // destination as new rows, found again by their Message-ID.
  sync::resync_folder_with_mb(*session, account_id, destination);
  for (const auto& d : dropped) rebuilt[std::to_string(d.id)] = _replacement(account_id, destination, d);
}

std::vector<long long> _payload_ids(const Json& payload) {
  std::vector<long long> ids;
  auto it = payload.find("ids");
  if (it == payload.end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    if (v.is_number_integer()) ids.push_back(v.get<long long>());
  }
  return ids;
}

}  // namespace

HookList<BatchDone>& batch_done_hooks() {
  static HookList<BatchDone> hooks("imap_batch.done");
  return hooks;
}

Json imap_batch_job(long long job_id, const std::vector<long long>& ids, const std::string& action,
                    const std::optional<std::string>& folder) {
  auto groups = _groups(ids);
  size_t total = std::max<size_t>(1, groups.size());
  long long updated = 0;
  long long failed = 0;
  Json rebuilt = Json::object();
  for (size_t n = 0; n < groups.size(); ++n) {
    const auto& rows = groups[n];
    std::vector<Row> done;
    try {
      _run_group(rows, action, folder, rebuilt, done);
    } catch (const std::exception& e) {
      _log().warning("账号 {} 的批量操作 {} 失败（已完成 {} 封）: {}", rows.front().account_id, action, done.size(),
                     e.what());
    }
    // Messages the server already took before a failure count as done: their
    // rows follow the server, and calling them failed would invite a retry
    // of what no longer exists.
    updated += static_cast<long long>(done.size());
    failed += static_cast<long long>(rows.size() - done.size());
    if (!done.empty() && (action == "archive" || action == "trash")) {
      BatchDone event{action, {}};
      for (const auto& r : done) event.messages.push_back({r.id, r.account_id, r.sender_email});
      batch_done_hooks().run(event);
    }
    jobs::report(job_id, action, static_cast<double>(n + 1) / static_cast<double>(total),
                 "账号 " + std::to_string(n + 1) + "/" + std::to_string(total));
  }
  Json result = {{"updated", updated}, {"failed", failed}};
  if (!rebuilt.empty()) result["rebuilt"] = std::move(rebuilt);
  return result;
}

void register_imap_batch_runner() {
  jobs::register_runner("imap_batch", [](long long job_id, const Json& payload) -> Json {
    std::optional<std::string> folder;
    if (auto it = payload.find("folder"); it != payload.end() && it->is_string()) folder = it->get<std::string>();
    return imap_batch_job(job_id, _payload_ids(payload), payload.value("action", std::string()), folder);
  });
}

long long submit_imap_batch(const std::vector<long long>& ids, const std::string& action,
                            const std::optional<std::string>& folder) {
  Json payload = {{"ids", ids}, {"action", action}, {"folder", folder ? Json(*folder) : Json(nullptr)}};
  return jobs::submit("imap_batch", std::nullopt, false, std::move(payload));
}

void archive_one(long long email_id, long long account_id, const std::string& folder, long long uid,
                 bool to_archive) {
  try {
    mail::AccountHandle handle = mail::load_account(account_id);
    auto session = mail::open_imap(handle);
    std::string destination = to_archive ? ensure_archive_with_mb(*session, account_id) : std::string("INBOX");
    if (folder == destination) {
      store::clear_archived_mark(email_id);
      return;
    }
    std::optional<long long> new_uid = mail::imap::move_email(*session, folder, uid, destination);
    if (new_uid) {
      store::place_local_email(email_id, destination, *new_uid, true);
    } else {
      store::delete_local_emails({email_id});  // the next sync of the destination brings it back
    }
  } catch (const FolderError&) {
    throw;
  } catch (const std::exception& e) {
    throw store::EmailError(ErrorKind::upstream_failure, "归档操作失败：" + text::to_valid_utf8(e.what()));
  }
}

}  // namespace velmo::mailbox
