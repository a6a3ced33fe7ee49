// Sending a stored draft, the draft and template attachment folders, the AI
// draft signature and the legacy AI draft move. See outbox.hpp.
#include "compose/outbox.hpp"
#include "compose/draft_mail.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <system_error>

#include "compose/drafts.hpp"
#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "html/mail_html.hpp"
#include "mail/account_forms.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "util/config.hpp"
#include "util/log.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace velmo::compose {

namespace {

const log::Logger& _log() {
  static const log::Logger logger("outbox");
  return logger;
}

// Drafts being sent right now (process-wide, behind its own mutex): the status
// check and the final update are separate statements, so without this a
// scheduler tick and the user's click could both pass the check.
class SendingDrafts {
 public:
  bool claim(long long id) {
    std::lock_guard lock(mu_);
    return ids_.insert(id).second;
  }
  void release(long long id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<long long> ids_;
};

SendingDrafts& _sending() {
  static SendingDrafts set;
  return set;
}

class SendClaim {
 public:
  explicit SendClaim(long long id) : id_(id), held_(_sending().claim(id)) {}
  ~SendClaim() {
    if (held_) _sending().release(id_);
  }
  SendClaim(const SendClaim&) = delete;
  SendClaim& operator=(const SendClaim&) = delete;
  bool held() const { return held_; }

 private:
  long long id_;
  bool held_;
};

bool _sendable(const std::string& status) {
  return status == "editing" || status == "scheduled" || status == "pending_review";
}

// Flags of the answered or forwarded message on the server, so that every
// client shows what became of it; a failure is only logged.
void _flag_on_server(long long email_id, const std::vector<std::string>& flags) {
  try {
    auto row = db::get_conn().one("SELECT account_id, folder, uid FROM emails WHERE id = ?", {email_id});
    if (!row || row->integer("uid") <= 0) return;
    auto handle = mail::load_account(row->integer("account_id"));
    auto session = mail::open_imap(handle);
    for (const auto& flag : flags) mail::imap::set_flag(*session, row->text("folder"), row->integer("uid"), flag, true);
  } catch (const std::exception& e) {
    _log().warning("回复/转发后回写服务器标记失败 (email {}): {}", email_id, e.what());
  }
}

// The name beside the account's address in From: the one the user set (empty:
// none). Before the user has set one, the name the account's own earlier mail
// carries (its Sent mail, once synced), which is then kept as the account's so
// that settings show it and it can be changed.
std::string _sender_name(const mail::AccountHandle& handle) {
  if (auto chosen = handle.row.opt_text("display_name")) return *chosen;
  db::Connection& c = db::get_conn();
  auto earlier = c.one(
      "SELECT sender_name FROM emails WHERE account_id = ? AND sender_email = ? COLLATE NOCASE"
      " AND sender_name <> '' AND sender_name <> sender_email COLLATE NOCASE ORDER BY id DESC LIMIT 1",
      {handle.id(), std::string(text::trim(handle.cfg.email))});
  if (!earlier) return {};
  const std::string name = mail::clean_display_name(earlier->text("sender_name"));
  if (!name.empty()) {
    c.run("UPDATE accounts SET display_name = ? WHERE id = ? AND display_name IS NULL", {name, handle.id()});
  }
  return name;
}

// The reason stays on the draft, so that the drafts list and the workbench
// show it after the moment's notice is gone. The draft itself is unchanged.
void _keep_failure(long long draft_id, const std::string& message) {
  try {
    db::get_conn().run("UPDATE user_drafts SET send_error = ? WHERE id = ?", {message, draft_id});
  } catch (const std::exception& e) {
    _log().warning("草稿 {} 的发送失败原因未能保存: {}", draft_id, e.what());
  }
}

}  // namespace

std::filesystem::path draft_dir(long long draft_id) { return config::data_dir() / "drafts" / std::to_string(draft_id); }

std::string safe_template_name(std::string_view template_id) {
  static const util::Regex unsafe(R"([^\p{L}\p{N}_.\-])");
  const std::string id = text::to_valid_utf8(template_id);
  std::string out;
  size_t pos = 0;
  while (auto m = unsafe.find(id, pos)) {
    out.append(id, pos, m->offset - pos);
    out += '_';
    pos = m->offset + std::max<size_t>(m->length, 1);
  }
  if (pos < id.size()) out.append(id, pos);
  if (out.find_first_not_of('.') == std::string::npos) out = "_";
  if (out == template_id && out.size() <= 120) return out;
  // The rule maps many ids to one name (".." and "..." both to "_"), and two
  // templates sharing a folder would overwrite each other's files and lose
  // them with the other's deletion: a changed id carries a hash of the original.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, stable across builds and runs
  for (unsigned char c : template_id) hash = (hash ^ c) * 1099511628211ull;
  while (out.size() > 111) out = text::utf8_prefix(out, text::utf8_length(out) - 1);
  return out + fmt::format("-{:08x}", static_cast<uint32_t>(hash ^ (hash >> 32)));
}

std::filesystem::path template_files_dir(std::string_view template_id) {
  return config::data_dir() / "compose_template_files" / safe_template_name(template_id);
}

std::string outgoing_html(std::string_view body_html) {
  return html::wrap_email_body_html(html::decorate_outgoing_html(html::sanitize_outgoing_html(body_html)));
}

std::string with_ai_signature(const std::string& body_html, long long account_id) {
  const Json list = db::get_setting("compose_signatures", Json::array());
  if (!list.is_array()) return body_html;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    const Json id = entry.value("account_id", Json(0));
    if (!id.is_number_integer() || id.get<long long>() != account_id) continue;
    const Json content = entry.value("content", Json(""));
    if (!content.is_string() || content.get<std::string>().empty()) return body_html;
    const std::string sig(text::trim(html::sanitize_outgoing_html(html::markdown_body_html(content.get<std::string>()))));
    if (sig.empty() || body_html.find(sig) != std::string::npos) return body_html;
    return body_html + sig;
  }
  return body_html;
}

mail::OutgoingMail draft_mail(const db::Row& draft, const mail::AccountHandle& handle) {
  auto& conn = db::get_conn();
  const long long account_id = handle.id();
  const long long draft_id = draft.integer("id");
  mail::OutgoingMail out;
  out.to = mail::split_addresses(draft.text("to_addrs"));
  out.cc = mail::split_addresses(draft.text("cc_addrs"));
  out.bcc = mail::split_addresses(draft.text("bcc_addrs"));
  std::string body = draft.text("body_html");
  if (draft.text("origin") == "ai") body = with_ai_signature(body, account_id);
  const std::string wrapped = outgoing_html(body);
  out.subject = draft.text("subject");
  out.from_name = _sender_name(handle);
  out.body_html = wrapped;
  out.body_text = html::html_to_mail_text(wrapped);

  // A reply answers the message in_reply_to names; a forward passes it on and
  // starts a conversation of its own, so it carries no threading headers.
  const std::optional<long long> answered = draft.opt_integer("in_reply_to");
  const bool forward = draft.text("mode") == "forward";
  if (answered && !forward) {
    auto original = conn.one("SELECT message_id FROM emails WHERE id = ?", {*answered});
    if (original && !original->text("message_id").empty()) out.in_reply_to = original->text("message_id");
  }
  for (const auto& a : conn.all("SELECT filename, path FROM user_draft_attachments WHERE draft_id = ? ORDER BY id",
                                {draft_id})) {
    std::error_code ec;
    const std::string path = a.text("path");
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    out.attachment_paths.push_back(path);
    // The stored file carries its row id in front; the recipient sees the uploaded name.
    out.attachment_names.push_back(upload_file_name(a.text("filename")));
  }
  return out;
}

void send_user_draft(long long draft_id, const mail::SmtpOptions& smtp) {
  auto& conn = db::get_conn();
  auto draft = conn.one("SELECT * FROM user_drafts WHERE id = ?", {draft_id});
  if (!draft) throw mail::MailError("not_found", DRAFT_NOT_FOUND);
  SendClaim claim(draft_id);
  if (!claim.held() || !_sendable(draft->text("status"))) throw mail::MailError("state", DRAFT_NOT_SENDABLE);

  if (mail::split_addresses(draft->text("to_addrs")).empty()) throw mail::MailError("no_recipient", NO_RECIPIENT);

  const long long account_id = draft->integer("account_id");
  const mail::AccountHandle handle = mail::load_account(account_id);
  mail::OutgoingMail out = draft_mail(*draft, handle);
  const std::optional<long long> answered = draft->opt_integer("in_reply_to");
  const bool forward = draft->text("mode") == "forward";

  try {
    mail::send_message(handle, out, smtp);
  } catch (const mail::MailError& e) {
    _keep_failure(draft_id, e.what());
    throw;
  } catch (const mail::SmtpError& e) {
    // What went wrong in words the user can act on, then the server's own.
    const mail::SmtpFailureText failure = mail::describe_smtp_failure(e, handle.cfg);
    const std::string message = std::string(SEND_FAILED) + failure.message + "\n服务器返回：" + failure.detail;
    _keep_failure(draft_id, message);
    throw mail::MailError("send_failed", message);
  } catch (const std::exception& e) {
    const std::string message = std::string(SEND_FAILED) + e.what();
    _keep_failure(draft_id, message);
    throw mail::MailError("send_failed", message);
  }

  // Sent: nothing from here on fails the send.
  try {
    conn.run("UPDATE user_drafts SET status = 'sent', send_at = NULL, send_error = NULL, updated_at = datetime('now')"
             " WHERE id = ?",
             {draft_id});
    if (answered && conn.scalar("SELECT 1 FROM emails WHERE id = ?", {*answered})) {
      if (forward) {
        conn.run("UPDATE emails SET forwarded = 1 WHERE id = ?", {*answered});
        _flag_on_server(*answered, {mail::imap::FORWARDED_FLAG});
      } else {
        conn.run("UPDATE emails SET is_read = 1, answered = 1 WHERE id = ?", {*answered});
        _flag_on_server(*answered, {mail::imap::SEEN_FLAG, mail::imap::ANSWERED_FLAG});
      }
    }
    for (const char* field : {"to_addrs", "cc_addrs", "bcc_addrs"}) {
      contacts::collect_addresses(draft->text(field), account_id);
    }
  } catch (const std::exception& e) {
    _log().error("草稿 {} 已发出，但发送后的记录失败: {}", draft_id, e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(draft_dir(draft_id), ec);
}

int migrate_legacy_ai_drafts() {
  if (db::get_setting("legacy_drafts_migrated", false) == Json(true)) return 0;
  return db::tx([](db::Connection& conn) {
    // The flag in the same transaction as the rows: a failure leaves neither.
    conn.run("INSERT INTO settings(key, value, updated_at) VALUES('legacy_drafts_migrated', 'true', datetime('now')) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')");
    int moved = 0;
    for (const auto& row : conn.all("SELECT * FROM drafts ORDER BY id")) {
      auto original = conn.one("SELECT subject, sender_email FROM emails WHERE id = ?", {row.integer("email_id")});
      const std::string to = original ? original->text("sender_email") : "";
      const std::string subject = original ? mail::imap::reply_subject(original->text("subject")) : "回复";
      std::string status = row.text("status");
      if (status == "pending") status = "pending_review";
      const std::string created = row.text("created_at");
      const std::string updated = row.text("updated_at").empty() ? created : row.text("updated_at");
      conn.run("INSERT INTO user_drafts(account_id, mode, in_reply_to, to_addrs, subject, body_html, status, origin, "
               "instruction, created_at, updated_at) VALUES (?, 'reply', ?, ?, ?, ?, ?, 'ai', ?, ?, ?)",
               {row.integer("account_id"), row.integer("email_id"), to, subject,
                html::markdown_to_email_html(row.text("content")), status, row.opt_text("instruction"), created,
                updated});
      ++moved;
    }
    return moved;
  });
}

}  // namespace velmo::compose
