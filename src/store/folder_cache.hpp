// The folder cache: the local copy of each account's folder tree. The IMAP
// server's folders are the truth; the `folders` table only lets the front end
// draw the tree quickly and tells other modules which folders exist. Special
// folders are recognised from their RFC 6154 SPECIAL-USE attributes, or by name
// (Chinese providers included); INBOX and special folders are protected against
// renaming and deletion. Each account has a server-side archive folder (its
// `archive_folder` column, "Archived" by default). When the server announces
// its own archive folder (SPECIAL-USE \Archive) and the account has none of its
// own yet, the server's folder becomes the account's archive folder rather
// than a second "Archived" beside it.
//
// Threads: cache writes are single statements (the backfill thread writes the
// same listing, so the last writer wins harmlessly).
// Failures: loading the account or connecting raises mail::MailError; other IMAP
// errors pass through.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/client.hpp"
#include "util/json.hpp"

namespace velmo::store {


inline constexpr const char* DEFAULT_ARCHIVE_FOLDER = "Archived";

// "sent", "drafts", "junk", "trash", "all" or "flagged" from the attributes,
// else from the name; nothing otherwise.
std::optional<std::string> detect_special_use(std::string_view name, const std::vector<std::string>& flags);

// The account's archive folder (its archive_folder column, "Archived" when empty
// or when there is no such account).
std::string archive_folder_name(long long account_id);

// Folder items ordered by name: name, delim, special_use, subscribed,
// selectable (false for \Noselect and \NonExistent), is_system, is_archive,
// unread.
Json cached_list(long long account_id);

// Takes the server's announced archive folder (\Archive) as the account's
// archive folder when the account still has the default and the server has
// no folder of the default name. Returns the account's archive folder.
std::string adopt_server_archive(long long account_id, const std::vector<mail::imap::Folder>& listing);

// Writes a LIST result into the cache (adopting the server's archive folder as
// above); cached folders missing from it are purged locally with their
// attachment files.
void upsert_listing(long long account_id, const std::vector<mail::imap::Folder>& listing);

// LISTs the server's folders and writes them into the cache; an empty listing
// leaves the cache as it is. The cached list either way.
Json refresh_cache(long long account_id);

// The cached list, refreshed first when asked to or when nothing is cached yet.
Json get_list(long long account_id, bool refresh);

// A folder name as the user typed it: trimmed, trailing "/" removed.
std::string clean_folder_name(std::string_view name);

// Why the folder may not be renamed or deleted, or nothing.
std::optional<std::string> folder_guard(long long account_id, const std::string& name);

// Removes a folder's local data: its messages (attachment rows and full-text
// rows follow), its sync_state row and its cache row; with
// `cleanup_attachments`, the messages' attachment directories too. Returns the
// number of messages removed.
int purge_local_folder(long long account_id, const std::string& name, bool cleanup_attachments = true);

}  // namespace velmo::store
