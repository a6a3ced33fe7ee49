// The folder cache: special-use detection, the cached list, writing a server
// listing into it, refreshing, the guard and the local purge of a folder.
#include <nlohmann/json.hpp>

#include <set>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "store/account_files.hpp"
#include "store/folder_cache.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("folders");
  return logger;
}

bool _is_inbox(std::string_view name) { return text::lower_ascii(name) == "inbox"; }

// Needles are matched as substrings of the folder name after ASCII lower-casing, so Latin needles
// have to be written in lower case.
struct NameRule {
  const char* key;
  std::vector<std::string_view> needles;
};

}  // namespace

std::optional<std::string> detect_special_use(std::string_view name, const std::vector<std::string>& flags) {
  // RFC 6154 attributes first, in this order.
  static const std::pair<std::string_view, const char*> ATTRIBUTES[] = {
      {"\\sent", "sent"}, {"\\drafts", "drafts"}, {"\\junk", "junk"},
      {"\\trash", "trash"}, {"\\all", "all"},       {"\\flagged", "flagged"},
  };
  std::set<std::string> lowered;
  for (const auto& f : flags) lowered.insert(text::lower_ascii(f));
  // The outer loop runs over the table, not over the folder's flags, so the table's order decides
  // when there are several: flags \Flagged and \Sent give "sent", whichever the server named
  // first.
  for (const auto& [attr, key] : ATTRIBUTES) {
    if (lowered.count(std::string(attr))) return std::string(key);
  }
  // Servers without SPECIAL-USE, Chinese providers among them: by name.
  static const NameRule RULES[] = {
      {"sent", {"sent", "已发送"}},
      {"drafts", {"draft", "草稿"}},
      {"junk", {"junk", "spam", "垃圾"}},
      {"trash", {"trash", "deleted", "已删除", "废纸"}},
      {"all", {"all mail", "全部邮件"}},
  };
  std::string lower = text::lower_ascii(name);
  // The first rule with a matching needle wins, so the order of the rules matters. "Deleted
  // Messages" passes sent, drafts and junk and becomes "trash".
  for (const auto& rule : RULES) {
    for (auto needle : rule.needles) {
      if (lower.find(needle) != std::string::npos) return std::string(rule.key);
    }
  }
  return std::nullopt;
}

std::string archive_folder_name(long long account_id) {
  auto row = db::get_conn().one("SELECT archive_folder FROM accounts WHERE id = ?", {account_id});
  // A missing account row and an empty column both end in the default name, so callers get a
  // usable folder name in either case.
  std::string name = row ? row->text("archive_folder") : std::string();
  return name.empty() ? DEFAULT_ARCHIVE_FOLDER : name;
}

std::string adopt_server_archive(long long account_id, const std::vector<mail::imap::Folder>& listing) {
  std::string current = archive_folder_name(account_id);
  // A name other than the default was chosen or adopted earlier and is left alone, which also
  // means the server's folder is adopted at most once while that name stays.
  if (current != DEFAULT_ARCHIVE_FOLDER) return current;
  std::optional<std::string> announced;
  for (const auto& f : listing) {
    // This returns even when an announced folder came earlier in the listing. That is why the loop
    // only remembers the candidate and the UPDATE waits until the whole listing has been seen.
    if (f.name == DEFAULT_ARCHIVE_FOLDER) return current;  // ours exists already: keep using it
    for (const auto& flag : f.flags) {
      // The first folder carrying the flag is kept; later ones are ignored.
      if (!announced && text::lower_ascii(flag) == "\\archive") announced = f.name;
    }
  }
  if (!announced) return current;
  db::get_conn().run("UPDATE accounts SET archive_folder = ? WHERE id = ?", {*announced, account_id});
  _log().info("account {}: the server's archive folder {} is used", account_id, *announced);
  return *announced;
}

Json cached_list(long long account_id) {
  std::string archive = archive_folder_name(account_id);
  Json items = Json::array();
  // Unread is counted per folder from the stored messages at the time of the call, leaving out
  // those archived locally, so it needs no upkeep when a message is read.
  auto rows = db::get_conn().all(
      "SELECT f.name, f.delim, f.special_use, f.subscribed, f.selectable,"
      " (SELECT COUNT(*) FROM emails e WHERE e.account_id = f.account_id AND e.folder = f.name"
      "  AND e.is_read = 0 AND e.archived_local = 0) AS unread "
      "FROM folders f WHERE f.account_id = ? ORDER BY f.name",
      {account_id});
  for (const auto& r : rows) {
    std::string name = r.text("name");
    auto special = r.opt_text("special_use");
    Json item;
    item["name"] = name;
    item["delim"] = r.text("delim");
    item["special_use"] = special ? Json(*special) : Json(nullptr);
    item["subscribed"] = r.integer("subscribed") != 0;
    item["selectable"] = r.integer("selectable") != 0;
    // Broader than folder_guard: a folder with special use "flagged" is marked as system here, yet
    // the guard lets it be renamed or deleted.
    item["is_system"] = _is_inbox(name) || special.has_value();
    item["is_archive"] = name == archive;
    item["unread"] = r.integer("unread");
    items.push_back(std::move(item));
  }
  return items;
}

// The listing must be the account's complete folder tree. Each cached folder absent from it is
// purged together with its messages, so an empty or partial listing would delete local mail;
// refresh_cache holds back empty ones.
void upsert_listing(long long account_id, const std::vector<mail::imap::Folder>& listing) {
  adopt_server_archive(account_id, listing);
  std::set<std::string> listed;
  db::tx([&](db::Connection& c) {
    for (const auto& f : listing) {
      auto special = detect_special_use(f.name, f.flags);
      bool selectable = true;
      for (const auto& flag : f.flags) {
        std::string lower = text::lower_ascii(flag);
        if (lower == "\\noselect" || lower == "\\nonexistent") selectable = false;  // RFC 3501, RFC 5258
      }
      // Inserting or updating on (account_id, name) lets a repeated listing renew the existing
      // row. The columns not named in the update part, subscribed among them, keep their values.
      c.run("INSERT INTO folders(account_id, name, delim, special_use, selectable, synced_at)"
            " VALUES(?, ?, ?, ?, ?, datetime('now')) "
            "ON CONFLICT(account_id, name) DO UPDATE SET delim = excluded.delim, special_use = excluded.special_use,"
            " selectable = excluded.selectable, synced_at = excluded.synced_at, updated_at = datetime('now')",
            {account_id, f.name, f.delim.empty() ? std::string("/") : f.delim, special, selectable});
      listed.insert(f.name);
    }
  });
  // The server has dropped these (deleted or renamed by another client).
  for (const auto& r : db::get_conn().all("SELECT name FROM folders WHERE account_id = ?", {account_id})) {
    std::string name = r.text("name");
    // Names are compared exactly, so a folder renamed on the server counts as gone under its old
    // name, and its messages go with it.
    if (!listed.count(name)) purge_local_folder(account_id, name);
  }
}

Json refresh_cache(long long account_id) {
  mail::AccountHandle handle = mail::load_account(account_id);
  std::vector<mail::imap::Folder> listing;
  {
    // The session lives only in this block, so it is released before the cache is written and
    // folders are purged.
    auto session = mail::open_imap(handle);
    listing = mail::imap::list_folders(*session);
  }
  if (listing.empty()) {
    // Some servers answer LIST with nothing when they are in trouble; an empty
    // tree is never the truth (INBOX always exists).
    _log().warning("account {}: LIST returned no folders; the cached tree is kept", account_id);
  } else {
    upsert_listing(account_id, listing);
  }
  return cached_list(account_id);
}

Json get_list(long long account_id, bool refresh) {
  // Without refresh the cache answers as soon as it holds one folder, and the server is not
  // contacted. An account with no cached folders falls through to a server listing.
  if (!refresh) {
    auto any = db::get_conn().scalar("SELECT COUNT(*) FROM folders WHERE account_id = ?", {account_id});
    if (any && *any > 0) return cached_list(account_id);
  }
  return refresh_cache(account_id);
}

std::string clean_folder_name(std::string_view name) {
  // "Work/Reports//" becomes "Work/Reports". Slashes at the front and in the middle stay, and a
  // name made only of slashes comes back empty.
  std::string_view s = text::trim(name);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The returned text is the reason for refusing; nullopt lets the change go ahead. A folder not in
// the cache passes, while INBOX is refused in any letter case even without a cached row.
std::optional<std::string> folder_guard(long long account_id, const std::string& name) {
  if (_is_inbox(name)) return std::string("收件箱不可改名或删除");
  auto row = db::get_conn().one("SELECT special_use FROM folders WHERE account_id = ? AND name = ?", {account_id, name});
  if (row) {
    auto special = row->opt_text("special_use");
    if (special && *special != "flagged") return std::string("系统文件夹不可改名或删除");
  }
  return std::nullopt;
}

int purge_local_folder(long long account_id, const std::string& name, bool cleanup_attachments) {
  std::vector<long long> ids;
  int removed = db::tx([&](db::Connection& c) {
    // The ids have to be collected before the DELETE, as they name the attachment directories and
    // cannot be looked up once the rows are gone.
    for (const auto& r : c.all("SELECT id FROM emails WHERE account_id = ? AND folder = ?", {account_id, name})) {
      ids.push_back(r.integer("id"));
    }
    int n = c.run("DELETE FROM emails WHERE account_id = ? AND folder = ?", {account_id, name});
    c.run("DELETE FROM sync_state WHERE account_id = ? AND folder = ?", {account_id, name});
    c.run("DELETE FROM folders WHERE account_id = ? AND name = ?", {account_id, name});
    return n;
  });
  // Files are removed after the transaction, so none disappear while their messages are still
  // stored. If the process ends in between, the leftover directories are the kind
  // remove_orphan_account_files clears.
  if (cleanup_attachments) delete_attachment_dirs(account_id, ids);
  _log().info("account {}: folder {} purged locally, {} messages", account_id, name, removed);
  return removed;
}

}  // namespace velmo::store
