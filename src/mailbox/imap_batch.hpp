// Moving many messages on the server: the "imap_batch" job (trash, move to a
// folder, archive, unarchive), and moving one message to or from the archive.
//
// The job groups the messages by account (in the order accounts first appear)
// and works through one IMAP session per account. Each server command comes
// first; the message's row changes only after it succeeded (for "trash" the
// rows of the whole account are deleted after all its commands). When the
// server does not report the new UID of a moved message (no COPYUID, RFC 4315
// §3), the row is dropped and the destination folder is synced at once on the
// same session; the result's `rebuilt` maps each dropped row id to the row
// that the sync stored for the same Message-ID (null when there is none).
//
// Archive means a real move into the account's archive folder (created when
// missing); unarchive moves back to INBOX. A message already at its
// destination only loses its local archive mark.
//
// Failures: anything failing in an account group (loading the account,
// connecting, a server command) ends that group; the messages the server had
// already taken stay done, count as `updated` and have their rows follow the
// server (trashed ones are deleted locally too), the others count as
// `failed` and stay as they were; rows dropped for moves without a new UID
// before the failure are still rebuilt (on a new session). Other groups go on.
//
// Threads: the job runs on a job pool thread; hooks (below) are called on
// that thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/hooks.hpp"
#include "util/json.hpp"

namespace velmo::mailbox {

// A message whose archiving or trashing is reported to the hooks.
struct BatchMessage {
  long long id;
  long long account_id;
  std::string sender_email;
};

// The messages one account group of an "archive" or "trash" batch did.
struct BatchDone {
  std::string action;
  std::vector<BatchMessage> messages;
};

// Hooks told about every BatchDone (rule observations listen here): after each
// account group of an "archive" or "trash" job, and after a single "archive"
// or "trash" of email_action (email_actions.hpp), on the thread that did it.
// They are kept for the life of the process; a hook that throws is logged and
// skipped.
HookList<BatchDone>& batch_done_hooks();

// The job: `ids`, `action` ("trash", "move", "archive", "unarchive"), `folder`
// (destination of "move"). Returns `updated`, `failed` and, when any row was
// rebuilt, `rebuilt`. Reports progress per account group: stage = action,
// detail "账号 {n}/{total}".
Json imap_batch_job(long long job_id, const std::vector<long long>& ids, const std::string& action,
                    const std::optional<std::string>& folder);

// Registers imap_batch_job as the runner of "imap_batch" (once, when the
// service is built).
void register_imap_batch_runner();

// Submits an "imap_batch" job; its id.
long long submit_imap_batch(const std::vector<long long>& ids, const std::string& action,
                            const std::optional<std::string>& folder);

// "archive" (to_archive) or "unarchive" of one message, on a session of its
// own; a request waits for it. Throws FolderError when the archive folder cannot
// be made, EmailError (upstream failure) "归档操作失败：{error}" for any other
// failure.
void archive_one(long long email_id, long long account_id, const std::string& folder, long long uid,
                 bool to_archive);

}  // namespace velmo::mailbox
