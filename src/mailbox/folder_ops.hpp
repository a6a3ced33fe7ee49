// Folder operations done on the server first: create, rename, delete, and the
// lazily created archive folder. The cache (store/folder_cache.hpp) follows
// once the server has accepted the change.
//
// Threads: operations run on the calling thread, each with its own IMAP session
// where one is needed.
// Failures: loading the account or connecting raises mail::MailError; refusals
// raise FolderError; other IMAP errors pass through.
#pragma once
#include <string>

#include "mail/imap/client.hpp"
#include "store/folder_cache.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmo::mailbox {

// A refusal of a folder operation, with a message for the user: invalid input
// (or a conflict) for what the user asked wrongly, an upstream failure when the
// server refused.
class FolderError : public Error {
 public:
  explicit FolderError(const std::string& message, ErrorKind kind = ErrorKind::invalid_input)
      : Error(kind, message) {}
};

// Create and rename return the folder's name as stored (cleaned of stray
// delimiters and blanks).
std::string create_folder(long long account_id, const std::string& name);
std::string rename_folder(long long account_id, const std::string& old_name, const std::string& new_name);
void delete_folder(long long account_id, const std::string& name);

// Makes sure the archive folder (`target`, empty: the account's) exists on the
// server, on a session the caller holds, and in the cache; returns its name.
// Throws FolderError (upstream failure) when the server refuses to create it.
std::string ensure_archive_with_mb(mail::imap::ImapSession& conn, long long account_id, const std::string& target = {});
// The same over a session of its own.
std::string ensure_archive_folder(long long account_id);

}  // namespace velmo::mailbox
