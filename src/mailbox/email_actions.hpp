// Acting on stored messages: one message at a time on the request, flag
// changes of many messages on the request, and moves of many messages handed
// to the "imap_batch" job (mailbox/imap_batch.hpp).
//
// Every change is made on the mail server first; the local row changes only
// after the server accepted it. A message moved without the server telling its
// new UID is deleted locally and returns with the next sync of its folder.
//
// Errors (by kind; the HTTP edge answers each kind with its status):
//   EmailError not found "邮件不存在"; invalid input "未知操作：{action}",
//   "move 需要目标文件夹", "ids 为空"; upstream failure "服务器操作失败：{error}",
//   "归档操作失败：{error}";
//   MailError when the account cannot be loaded (single flag, trash and move
//   actions); FolderError when the archive folder cannot be made.
//
// Runs on request threads; each call opens and closes its own IMAP sessions.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmo::mailbox {

// "read", "unread", "star", "unstar": flag changes, done on the request.
bool is_flag_action(const std::string& action);
// "trash", "move", "archive", "unarchive": moves, done as a job in bulk.
bool is_move_action(const std::string& action);

// One action on one message. `folder` is the destination of "move". A done
// "archive" or "trash" is told to batch_done_hooks() as a batch of one.
void email_action(long long email_id, const std::string& action, const std::optional<std::string>& folder);

// What a batch did: flag actions run at once and count `updated` and `failed`
// messages of whole accounts; moves run as an "imap_batch" job (`job_id`).
struct BatchOutcome {
  std::optional<long long> job_id;
  long long updated = 0;
  long long failed = 0;
};

// Many messages. Duplicate ids count once, ids without a message are ignored.
BatchOutcome batch_action(std::vector<long long> ids, const std::string& action,
                          const std::optional<std::string>& folder);

}  // namespace velmo::mailbox
