// The copies of drafts in the server's Drafts folder (see server_drafts.hpp).
#include "compose/server_drafts.hpp"

#include <map>
#include <memory>
#include <optional>

#include "compose/draft_mail.hpp"
#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "util/log.hpp"

namespace velmo::compose {
namespace {

// Drafts handled per tick: a backlog (many accounts, a long outage) is worked
// off over several ticks rather than holding the tick.
constexpr int BATCH = 20;

const log::Logger& _log() {
  static const log::Logger logger("server-drafts");
  return logger;
}

// One IMAP session per account for the tick, opened when first needed.
class Sessions {
 public:
  // The map owns the session; the reference stays valid until drop() is called for that account,
  // and opening other accounts does not disturb it. When loading the account or logging in throws,
  // nothing is stored, so the next use tries again.
  mail::imap::ImapSession& of(long long account_id) {
    auto it = open_.find(account_id);
    if (it == open_.end()) {
      it = open_.emplace(account_id, mail::open_imap(mail::load_account(account_id))).first;
    }
    return *it->second;
  }
  // Called after a failure, when the connection may be dead or in an unknown state; the next of()
  // for the account opens a fresh one.
  void drop(long long account_id) { open_.erase(account_id); }

 private:
  std::map<long long, std::unique_ptr<mail::imap::ImapSession>> open_;
};

void _remove_copy(Sessions& sessions, long long account_id, const std::string& folder, long long uid) {
  mail::imap::delete_email(sessions.of(account_id), folder, uid);
}

// Appends the draft's current revision and removes the copy it replaces.
void _copy(Sessions& sessions, const db::Row& draft) {
  const long long account_id = draft.integer("account_id");
  const mail::AccountHandle handle = mail::load_account(account_id);
  auto& session = sessions.of(account_id);
  // The folder is looked up for each draft, and its name is stored with the UID below because an
  // IMAP UID means something only within its folder.
  const std::optional<std::string> folder = mail::imap::find_drafts_folder(session);
  if (!folder) throw std::runtime_error("服务器上没有草稿箱文件夹");
  mail::OutgoingMail out = draft_mail(draft, handle);
  out.draft = true;
  const mail::SentMessage message = mail::build_message(handle.cfg.email, out);
  // Appending comes before anything is recorded or deleted: if it throws, the copy columns still
  // describe the previous copy and the draft is picked up again next tick.
  const std::optional<long long> uid =
      mail::imap::append_message(session, *folder, "\\Draft \\Seen", message.raw, message.message_id);
  auto& conn = db::get_conn();
  // The revision stored is the one in the row that was read, not the current one. If revision 7 is
  // being appended while the user's typing makes it 8, server_revision becomes 7 and the next tick
  // sees 7 <> 8 and copies again.
  conn.run("UPDATE user_drafts SET server_account_id = ?, server_folder = ?, server_uid = ?, server_revision = ? "
           "WHERE id = ?",
           {account_id, *folder, uid, draft.integer("revision"),
            draft.integer("id")});
  // The row was read before the UPDATE above, so it still holds the previous copy's UID, folder
  // and account. That account can differ from the present one when the draft was moved to another
  // sender, hence a session of its own.
  if (auto old_uid = draft.opt_integer("server_uid")) {
    const long long old_account = draft.opt_integer("server_account_id").value_or(account_id);
    _remove_copy(sessions, old_account, draft.text("server_folder"), *old_uid);
  }
}

}  // namespace

ServerDraftsResult sync_server_drafts(std::stop_token stop) {
  ServerDraftsResult result;
  auto& conn = db::get_conn();
  Sessions sessions;

  // Copies whose draft is gone.
  for (const auto& r : conn.all("SELECT r.id, r.account_id, r.folder, r.uid, a.id AS account FROM server_draft_removals r "
                                "LEFT JOIN accounts a ON a.id = r.account_id ORDER BY r.id LIMIT ?",
                                {BATCH})) {
    if (stop.stop_requested()) return result;
    try {
      // The LEFT JOIN gives a null account when the account itself was deleted. There is no login
      // left to use then, so the entry is simply cleared and counted as removed.
      if (!r.is_null("account")) _remove_copy(sessions, r.integer("account_id"), r.text("folder"), r.integer("uid"));
      // Reached only when the deletion did not throw; otherwise the entry stays and is tried again
      // on a later tick.
      conn.run("DELETE FROM server_draft_removals WHERE id = ?", {r.integer("id")});
      ++result.removed;
    } catch (const std::exception& e) {
      ++result.failed;
      sessions.drop(r.integer("account_id"));
      _log().warning("删除服务器上的草稿副本失败 (账号 {}): {}", r.integer("account_id"), e.what());
    }
  }

  // Copies of drafts that are no longer being written.
  for (const auto& r : conn.all("SELECT id, account_id, server_account_id, server_folder, server_uid FROM user_drafts "
                                "WHERE server_uid IS NOT NULL AND status NOT IN ('editing', 'scheduled') LIMIT ?",
                                {BATCH})) {
    if (stop.stop_requested()) return result;
    const long long account_id = r.opt_integer("server_account_id").value_or(r.integer("account_id"));
    try {
      // As in the first loop, a copy whose account no longer exists is only forgotten locally.
      if (conn.scalar("SELECT 1 FROM accounts WHERE id = ?", {account_id})) {
        _remove_copy(sessions, account_id, r.text("server_folder"), r.integer("server_uid"));
      }
      // Resetting server_revision to NULL as well matters if the draft goes back to "editing": the
      // last loop then treats it as never copied and appends it, even at an unchanged revision.
      conn.run("UPDATE user_drafts SET server_uid = NULL, server_folder = NULL, server_account_id = NULL, "
               "server_revision = NULL WHERE id = ?",
               {r.integer("id")});
      ++result.removed;
    } catch (const std::exception& e) {
      ++result.failed;
      sessions.drop(account_id);
      _log().warning("删除服务器上的草稿副本失败 (草稿 {}): {}", r.integer("id"), e.what());
    }
  }

  // Drafts changed since their copy (or never copied).
  for (const auto& draft : conn.all("SELECT * FROM user_drafts WHERE status IN ('editing', 'scheduled') AND edited = 1 "
                                    "AND (server_revision IS NULL OR server_revision <> revision) ORDER BY id LIMIT ?",
                                    {BATCH})) {
    if (stop.stop_requested()) return result;
    try {
      // The query tests server_revision for NULL separately because in SQL a comparison with NULL
      // is never true, so a draft without a copy would otherwise be skipped.
      _copy(sessions, draft);
      ++result.copied;
    } catch (const std::exception& e) {
      ++result.failed;
      sessions.drop(draft.integer("account_id"));
      _log().warning("草稿 {} 未能保存到服务器: {}", draft.integer("id"), e.what());
    }
  }
  return result;
}

}  // namespace velmo::compose
