// Folder operations on the server: create, rename, delete, and the archive
// folder. The server acts first; the cache and the local mail follow only after
// it has accepted.
#include <fmt/format.h>

#include <algorithm>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mailbox/folder_ops.hpp"
#include "util/text.hpp"

namespace velmo::mailbox {
namespace {

bool _is_inbox(std::string_view name) { return text::lower_ascii(name) == "inbox"; }

bool _exists(const std::vector<mail::imap::Folder>& listing, const std::string& name) {
  return std::any_of(listing.begin(), listing.end(), [&](const auto& f) { return f.name == name; });
}

// The tree as the server now has it, over the session in hand.
void _relist(mail::imap::ImapSession& session, long long account_id) {
  auto listing = mail::imap::list_folders(session);
  if (!listing.empty()) store::upsert_listing(account_id, listing);
}

}  // namespace

std::string create_folder(long long account_id, const std::string& name) {
  std::string clean = store::clean_folder_name(name);
  if (clean.empty() || _is_inbox(clean)) throw FolderError("文件夹名不合法");
  auto session = mail::open_imap(mail::load_account(account_id));
  if (_exists(mail::imap::list_folders(*session), clean)) throw FolderError(fmt::format("文件夹「{}」已存在", clean), ErrorKind::conflict);
  if (!session->execute(mail::imap::cmd_create(clean)).ok()) throw FolderError("服务器拒绝创建文件夹", ErrorKind::upstream_failure);
  _relist(*session, account_id);
  return clean;
}

std::string rename_folder(long long account_id, const std::string& old_name, const std::string& new_name) {
  std::string clean = store::clean_folder_name(new_name);
  if (clean.empty() || _is_inbox(clean) || clean == old_name) throw FolderError("新名称不合法");
  if (auto reason = store::folder_guard(account_id, old_name)) throw FolderError(*reason);
  {
    auto session = mail::open_imap(mail::load_account(account_id));
    if (!session->execute(mail::imap::cmd_rename(old_name, clean)).ok()) {
      throw FolderError("服务器拒绝重命名文件夹", ErrorKind::upstream_failure);
    }
  }
  // The server had no folder of the new name, so local rows under it are stale.
  auto stale = db::get_conn().scalar("SELECT COUNT(*) FROM emails WHERE account_id = ? AND folder = ?",
                                     {account_id, clean});
  if (stale && *stale > 0) store::purge_local_folder(account_id, clean);
  // UIDs survive a rename (RFC 3501 §6.3.5 keeps the mailbox's UIDVALIDITY as a
  // rule), so the local copy moves over instead of being fetched again.
  db::tx([&](db::Connection& c) {
    c.run("DELETE FROM folders WHERE account_id = ? AND name = ?", {account_id, clean});
    c.run("DELETE FROM sync_state WHERE account_id = ? AND folder = ?", {account_id, clean});
    c.run("UPDATE folders SET name = ?, updated_at = datetime('now') WHERE account_id = ? AND name = ?",
          {clean, account_id, old_name});
    c.run("UPDATE emails SET folder = ? WHERE account_id = ? AND folder = ?", {clean, account_id, old_name});
    c.run("UPDATE sync_state SET folder = ? WHERE account_id = ? AND folder = ?", {clean, account_id, old_name});
  });
  return clean;
}

void delete_folder(long long account_id, const std::string& name) {
  if (_is_inbox(name)) throw FolderError("收件箱不可删除");
  if (auto reason = store::folder_guard(account_id, name)) throw FolderError(*reason);
  {
    auto session = mail::open_imap(mail::load_account(account_id));
    if (!session->execute(mail::imap::cmd_delete(name)).ok()) throw FolderError("服务器拒绝删除文件夹", ErrorKind::upstream_failure);
  }
  store::purge_local_folder(account_id, name, true);
}

std::string ensure_archive_with_mb(mail::imap::ImapSession& conn, long long account_id, const std::string& target) {
  std::string name = target.empty() ? store::archive_folder_name(account_id) : target;
  if (!_exists(mail::imap::list_folders(conn), name) && !conn.execute(mail::imap::cmd_create(name)).ok()) {
    throw FolderError(fmt::format("服务器拒绝创建归档文件夹「{}」", name), ErrorKind::upstream_failure);
  }
  db::get_conn().run(
      "INSERT OR IGNORE INTO folders(account_id, name, delim, special_use, synced_at) "
      "VALUES(?, ?, '/', NULL, datetime('now'))",
      {account_id, name});
  return name;
}

std::string ensure_archive_folder(long long account_id) {
  auto session = mail::open_imap(mail::load_account(account_id));
  return ensure_archive_with_mb(*session, account_id, {});
}

}  // namespace velmo::mailbox
