// The one way a stored draft is sent, shared by the drafts API, the scheduler's
// due drafts and the agent's send tool; it lives below the API so background
// threads can use it. Also the on-disk folders of draft and template
// attachments, the signature added to AI-written drafts, and the one-time move
// of legacy AI drafts into the draft table.
//
// Sending, in order: the status check, the address split, the account, the
// body (AI drafts get the account's signature once; then clean → decorate →
// wrap, plain text derived from the wrapped HTML), threading headers only for a
// stored message with a Message-ID, attachment files that still exist, SMTP
// with a best-effort Sent copy; then status "sent", the answered message marked
// read here and on the server, the recipients collected into contacts, and the
// draft's folder removed. On any failure the draft keeps its status, body and
// attachments. Nothing after a successful SMTP transaction fails the send.
//
// A draft is sent by at most one thread at a time: a second send of the same
// draft while the first runs is refused as already sent, so a scheduler tick
// and a click on "send" never deliver it twice.
//
// Failures: mail::MailError with its code and message ("not_found", "state",
// "no_recipient", the account's own codes, "smtp_missing", "send_failed").
// A transport failure reads "发送失败：" and what to check, then a second line
// "服务器返回：" with the server's (or the transport's) own words. Failures of
// the account and the transport are also kept on the draft (send_error) until
// a send succeeds.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "mail/smtp.hpp"

namespace velmo::compose {

inline constexpr const char* DRAFT_NOT_FOUND = "草稿不存在";
inline constexpr const char* DRAFT_NOT_SENDABLE = "该草稿已发送或已丢弃";
inline constexpr const char* NO_RECIPIENT = "收件人不能为空";
inline constexpr const char* SEND_FAILED = "发送失败：";

// `smtp` lets tests dial their sink; callers leave it default.
void send_user_draft(long long draft_id, const mail::SmtpOptions& smtp = {});

// <data>/drafts/<id> and <data>/compose_template_files/<safe id>; not created here.
std::filesystem::path draft_dir(long long draft_id);
std::filesystem::path template_files_dir(std::string_view template_id);
// Every character other than a letter or digit of any script, "_", "." or "-"
// becomes "_"; empty or dots only becomes "_"; at most 120 bytes. An id that
// had to be changed gets "-" and 8 hex digits of a hash of itself, so no two
// ids share a folder.
std::string safe_template_name(std::string_view template_id);

// The HTML part that sending `body_html` produces: cleaned, decorated, wrapped.
// The editor's preview shows exactly this.
std::string outgoing_html(std::string_view body_html);

// The account's signature (Markdown from `compose_signatures`, cleaned) appended
// to `body_html` unless empty or already there.
std::string with_ai_signature(const std::string& body_html, long long account_id);

// Moves the rows of the legacy AI draft table into user_drafts once per
// database; the number moved (0 when already done).
int migrate_legacy_ai_drafts();

}  // namespace velmo::compose
