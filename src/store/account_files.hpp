// Where an account's files live in the data directory, and their removal.
//
//   <data directory>/accounts/<account id>/attachments/<email row id>/<index>_<safe name>
//
// Every path here is built from numeric ids and from names made safe by
// safe_attachment_name, so nothing derived from a message can point outside
// the account's directory. Stateless; any thread.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::store {

// Longest safe name kept, in bytes (file systems allow 255 per name; the index
// and "_" go in front).
inline constexpr size_t MAX_ATTACHMENT_NAME_BYTES = 200;

std::filesystem::path account_dir(long long account_id);
std::filesystem::path attachments_dir(long long account_id, long long email_id);

// The file name part of an attachment: trimmed, every run of \ / : * ? " < > |
// CR LF and other control characters (NUL included) replaced by one "_", cut to
// MAX_ATTACHMENT_NAME_BYTES on a character boundary keeping a short extension;
// "attachment-{index}" when nothing is left.
std::string safe_attachment_name(std::string_view name, size_t index);

// Removes <data directory>/accounts/<account id> with everything under it;
// errors are ignored.
void delete_account_files(long long account_id);

// Removes the attachment directories of these messages; errors are ignored.
void delete_attachment_dirs(long long account_id, const std::vector<long long>& email_ids);

// Removes what nothing in the database points to any more: the directory of
// an account that is gone, and attachment directories whose message row is
// gone. Only numeric names are considered. For the start-up clean-up, before
// any sync stores mail (a message's row is written before its files). Returns
// the number of directories removed.
long long remove_orphan_account_files();

}  // namespace velmo::store
