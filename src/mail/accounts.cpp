// Account handles, MailError and the sending path.
#include "mail/accounts.hpp"

#include "db/connection.hpp"
#include "mail/oauth.hpp"
#include "mail/security.hpp"
#include "security/secret_store.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Turns an accounts row into a config that is ready to connect, and runs the sending path on it.
// load_account reads the row and branches on auth_type: an oauth2 row gets an access token, any
// other row gets the password stored under "account_pwd:" plus the id. The resulting handle feeds
// open_imap and send_message, which pass its config on to the IMAP and SMTP layers. MailError
// takes its kind from mail_error_kind, so a code without a branch there counts as an upstream
// failure.
bool _is_oauth(const db::Row& row) { return row.text("auth_type") == "oauth2"; }

std::string _secret_key(const char* family, long long id) { return std::string(family) + std::to_string(id); }

MailConfig _base_config(const db::Row& row) {
  MailConfig cfg;
  cfg.email = row.text("email");
  cfg.imap_server = row.text("imap_server");
  cfg.imap_port = static_cast<int>(row.integer("imap_port", 993));
  cfg.smtp_server = row.text("smtp_server");
  long long smtp_port = row.integer("smtp_port", 0);
  // Zero and negative values count as unset: 0 becomes 465, while 587 is kept.
  cfg.smtp_port = smtp_port > 0 ? static_cast<int>(smtp_port) : 465;
  // These columns are optional: without them the MailConfig defaults stay. A security value that
  // parse_security does not recognise becomes automatic instead of failing the load.
  if (row.has("tls_pin_sha256")) cfg.tls_pin_sha256 = row.opt_text("tls_pin_sha256");
  if (row.has("imap_security")) cfg.imap_security = parse_security(row.text("imap_security")).value_or(Security::automatic);
  if (row.has("smtp_security")) cfg.smtp_security = parse_security(row.text("smtp_security")).value_or(Security::automatic);
  if (row.has("smtp_username")) cfg.smtp_username = std::string(text::trim(row.text("smtp_username")));
  return cfg;
}

// OAuth accounts get a fresh access token from the OAuth layer (refreshed when
// it is about to expire); its failures become MailError("oauth_error", ...).
MailConfig _oauth_config(const db::Row& row) {
  MailConfig cfg = _base_config(row);
  cfg.password.clear();
  try {
    cfg.access_token = oauth::ensure_access_token(row.integer("id"));
  } catch (const oauth::OAuthError& e) {
    throw MailError("oauth_error", e.message());
  }
  return cfg;
}

std::optional<db::Row> _account_row(long long account_id) {
  return db::get_conn().one("SELECT * FROM accounts WHERE id = ?", {account_id});
}

}  // namespace

ErrorKind mail_error_kind(std::string_view code) {
  if (code == "not_found") return ErrorKind::not_found;
  if (code == "missing_credential" || code == "oauth_error" || code == "smtp_missing") {
    return ErrorKind::not_configured;
  }
  if (code == "state") return ErrorKind::conflict;
  if (code == "no_recipient") return ErrorKind::invalid_input;
  return ErrorKind::upstream_failure;  // "send_failed", "server" and anything else
}

AccountHandle load_account(long long account_id) {
  std::optional<db::Row> row = _account_row(account_id);
  if (!row) throw MailError("not_found", "账号不存在");
  // The row is copied here, not moved: braces evaluate left to right, so a move would empty it
  // before _oauth_config reads it. The password path can move because its config is already built.
  if (_is_oauth(*row)) return AccountHandle{*row, _oauth_config(*row)};
  MailConfig cfg = _base_config(*row);
  std::optional<std::string> password = security::get_secret(_secret_key("account_pwd:", account_id));
  // A stored but empty password counts as missing, so the user is told to save it again before a
  // login is tried.
  if (!password || password->empty()) {
    throw MailError("missing_credential", "缺少密码凭证，请在 设置-账号 中重新保存授权码");
  }
  cfg.password = *password;
  return AccountHandle{std::move(*row), std::move(cfg)};
}

bool has_credentials(long long account_id) {
  std::optional<db::Row> row = _account_row(account_id);
  if (!row) return false;
  // Asks whether a token exists, where load_account would call ensure_access_token and might
  // refresh it.
  if (_is_oauth(*row)) return oauth::has_token(account_id);
  return security::has_secret(_secret_key("account_pwd:", account_id));
}

std::unique_ptr<imap::ImapSession> open_imap(const AccountHandle& handle, imap::ImapOptions options) {
  // The plain name "imap" stands for "not set by the caller": handle 7 then logs as "imap[7]", and
  // another name is kept.
  if (options.log_name == "imap") options.log_name = "imap[" + std::to_string(handle.id()) + "]";
  return imap::connect_imap(handle.cfg, options);
}

std::vector<std::string> split_addresses(std::string_view raw) {
  // A separator inside a quoted display name ("Doe, John" <j@example.com>) or
  // inside angle brackets belongs to that piece.
  std::vector<std::string> out;
  std::string piece;
  bool quoted = false;
  int angle = 0;
  auto flush = [&] {
    std::string_view t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // An escaped character is copied together with its backslash, so \" does not end the quoted
    // name.
    if (quoted && c == '\\' && i + 1 < raw.size()) {
      piece += c;
      piece += raw[++i];
      continue;
    }
    // A stray '>' at depth zero is kept as text and does not lower the depth, which therefore
    // stays at zero or above.
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '<') ++angle;
    else if (!quoted && c == '>' && angle > 0) --angle;
    if (!quoted && angle == 0 && (c == ',' || c == ';')) {
      flush();
      continue;
    }
    piece += c;
  }
  flush();
  // Example for the fallback: in `a, "b; c` the quote stays open, so the first pass finds a and
  // `"b; c`. That result is dropped and the second pass gives a, `"b` and c.
  if (!quoted && angle == 0) return out;
  // An unbalanced quote or bracket: every separator separates, as it would
  // without the quoting rule, rather than one piece swallowing the rest.
  out.clear();
  for (const auto& p : text::split(std::string(raw), ',')) {
    for (const auto& q : text::split(p, ';')) {
      std::string_view t = text::trim(q);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

SentMessage send_message(const AccountHandle& handle, const OutgoingMail& mail, const SmtpOptions& smtp,
                         const imap::ImapOptions& imap) {
  if (text::trim(handle.cfg.smtp_server).empty()) throw MailError("smtp_missing", "该账号未配置 SMTP 服务器");
  SentMessage sent = send_email(handle.cfg, mail, smtp);
  imap::ImapOptions opts = imap;
  if (opts.log_name == "imap") opts.log_name = "imap[" + std::to_string(handle.id()) + "]";
  // By now the mail has gone out. append_sent logs a std::exception and does not rethrow it, so a
  // failed copy does not make a sent mail look unsent.
  imap::append_sent(handle.cfg, sent.raw, opts);
  return sent;
}

}  // namespace velmo::mail
