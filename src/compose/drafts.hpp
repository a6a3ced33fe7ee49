// Drafts: every message being written, whether the user types it in the
// compose workbench or the AI prepared it for review, is one `user_drafts` row
// with its attachment files in the draft's folder. This module owns the status
// machine; sending itself is the outbox's.
//
//   (none)  ──create / reply / forward──▶ editing (human)
//   (none)  ──AI reply──────────────────▶ pending_review (ai)
//   editing, pending_review, scheduled ──schedule──▶ scheduled
//   scheduled ──unschedule──▶ pending_review (ai) / editing (human)
//   editing, pending_review ──discard──▶ discarded ──reopen──▶ pending_review (ai) / editing (human)
//   editing, pending_review, scheduled ──send──▶ sent
//   any ──delete──▶ gone;  sent, discarded ──clear──▶ gone
//
// Every refusal leaves the draft unchanged. Attachment files are written under
// "<attachment id>_<last path component of the name>" in the draft's folder,
// so an upload name can never leave it.
// Any thread; each call uses the calling thread's database connection.
// Failures: velmo::Error (invalid_input, not_found) with the user's message.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::compose {

inline constexpr const char* ATTACHMENT_NOT_FOUND = "附件不存在";
// A draft's attachments total at most 50 MiB, as a template's do: more would
// not pass most mail servers anyway.
inline constexpr long long MAX_DRAFT_ATTACH_BYTES = 52428800;
inline constexpr const char* DRAFT_TOO_LARGE = "草稿附件总量超过 50MB 上限";
inline constexpr const char* STATUS_INVALID = "status 需为 editing/scheduled/pending_review/sent/discarded";

struct DraftAttachment {
  long long id = 0, draft_id = 0;
  std::string filename, mime;
  long long size = 0;
  std::string path;
};

// The message a reply answers, while it is still stored.
struct DraftEmail {
  std::string subject, sender_name, sender_email, date, snippet;
};

struct Draft {
  long long id = 0, account_id = 0;
  std::string mode;
  std::optional<long long> in_reply_to;
  std::string to_addrs, cc_addrs, bcc_addrs, subject, body_html, status, origin;
  std::optional<std::string> instruction, send_at;
  // Why the last attempt to send it failed; cleared when a send succeeds.
  std::optional<std::string> send_error;
  std::vector<DraftAttachment> attachments;
  std::string created_at, updated_at;
  std::optional<DraftEmail> email;
};

struct DraftFields {
  std::optional<long long> account_id;
  std::optional<std::string> mode;
  std::optional<long long> in_reply_to;
  std::optional<std::string> to_addrs, cc_addrs, bcc_addrs, subject, body_html;
};

// An uploaded file already received into the folder it belongs in (the
// draft's or the template's); storing it renames it into place.
struct Upload {
  std::string filename, mime;  // as sent
  std::filesystem::path file;
  long long size = 0;
};

// The name an uploaded file is stored under, before its numeric prefix: the
// last path component ("/" and "\\" both separate), control characters
// dropped, at most 200 bytes of whole characters (the stem is shortened, the
// extension kept); "attachment" when nothing is left.
std::string upload_file_name(std::string_view filename);

Draft get_draft(long long draft_id);
Draft create_draft(const DraftFields& fields);
std::vector<Draft> list_drafts(std::string_view status);  // at most 200, newest change first
// Writes the fields given; true when anything was written (updated_at then too).
bool patch_draft(long long draft_id, const DraftFields& fields);
void delete_draft(long long draft_id);
int clear_drafts(std::string_view status);  // "sent" or "discarded" only

Draft add_attachments(long long draft_id, const std::vector<Upload>& files);
Draft delete_attachment(long long draft_id, long long attachment_id);
// The template's attachment files that the draft lacks (by file name); the number copied.
int copy_template_attachments(long long draft_id, std::string_view template_id);

Draft schedule_draft(long long draft_id, std::string_view send_at);
Draft unschedule_draft(long long draft_id);
Draft discard_draft(long long draft_id);
Draft reopen_draft(long long draft_id);

// The quote block appended under a reply or forward body.
std::string quote_block(long long email_id, bool forward);
Draft create_reply_draft(long long email_id, std::string_view body_html, bool reply_all = false,
                         std::string_view extra_cc = {}, std::string_view extra_bcc = {});
Draft create_forward_draft(long long email_id, std::string_view to, std::string_view body_html,
                           bool include_attachments = false, std::string_view extra_cc = {},
                           std::string_view extra_bcc = {});
// An AI reply (Markdown) to a message: replaces the body of the newest draft
// waiting for review that answers it, or creates one.
Draft store_ai_reply(long long email_id, std::string_view markdown, const std::optional<std::string>& instruction);
// Replaces a pending AI draft's body and instruction.
Draft replace_ai_draft_body(long long draft_id, std::string_view markdown, const std::optional<std::string>& instruction);

}  // namespace velmo::compose
