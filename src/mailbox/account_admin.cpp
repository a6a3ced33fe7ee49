// Adding, editing and deleting accounts.
#include "mailbox/account_admin.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "db/connection.hpp"
#include "db/retention.hpp"
#include "mail/accounts.hpp"
#include "mail/oauth.hpp"
#include "mail/security.hpp"
#include "security/secret_store.hpp"
#include "store/account_files.hpp"
#include "store/account_status.hpp"
#include "sync/backfill.hpp"
#include "sync/idle_watch.hpp"
#include "sync/sync_engine.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::mailbox {
namespace {

// Reads, writes and clearing of the password all build the key here, so that they meet on the same
// secret.
std::string _pwd_key(long long id) { return "account_pwd:" + std::to_string(id); }

// Also serves as a bare existence check: set_ai_grants and delete_account call it first, because
// an UPDATE or DELETE for an unknown id would change nothing and report no error.
db::Row _row_or_404(long long account_id) {
  auto row = db::get_conn().one("SELECT * FROM accounts WHERE id = ?", {account_id});
  if (!row) throw mail::MailError("not_found", "账号不存在");
  return std::move(*row);
}

bool _is_oauth(const db::Row& row) { return row.text("auth_type") == "oauth2"; }

// A login test with typed parameters; its message becomes the refusal.
void _test_login(const mail::MailConfig& cfg, const mail::imap::ImapOptions& imap) {
  auto [ok, message] = mail::imap::test_connection(cfg, imap);
  if (!ok) throw ArgumentError(message);
}

// A stored grant's value counts when the agent would count it: true, a
// non-zero number, a non-empty text, list or object.
bool _granted(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // Texts count by length, not meaning: "false" and "0" are granted, "" is not. Null falls through
  // to false.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The grants as the agent applies them, every one named: an account stored
// without any gets the older mapping from ai_permission, unreadable grants give
// none. The settings page must show (and post back) exactly that, or ticking
// one box would silently take away the others.
Json _grants(const db::Row& row) {
  std::set<std::string> on;
  const std::string stored = row.text("ai_grants");
  if (!stored.empty()) {
    // Text that is not a JSON object leaves the set empty, so all grants come out false; the older
    // mapping applies only when nothing is stored. {"read": 1, "send": ""} gives read alone.
    auto parsed = parse_json(stored);
    if (parsed && parsed->is_object()) {
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (_granted(it.value())) on.insert(it.key());
      }
    }
  } else if (row.text("ai_permission") == "readonly") {
    on = {"read"};
  } else {
    // Any ai_permission other than "readonly" lands here. Neither branch of the older mapping
    // gives send or delete.
    on = {"read", "draft", "organize"};
  }
  Json out = Json::object();
  // Goes through the known names rather than the stored keys, so an unknown stored key is dropped
  // and a missing one shows as false.
  for (const char* name : GRANT_NAMES) out[name] = on.contains(name);
  return out;
}

// The account's sync and backfill threads stop at their next wait or chunk, so
// that they do not write the old mailbox's rows after the change. A thread
// caught in a network read is not waited for beyond a few seconds. Its IDLE
// watcher ends too; the next tick starts one with the new settings.
void _stop_threads(long long account_id) {
  using namespace std::chrono_literals;
  sync::stop_idle_watcher(account_id);
  sync::stop_sync(account_id, 5s);
  sync::stop_backfill(account_id, 5s);
}

// Null keeps "not set" apart from an empty text.
Json _opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// The shared shape of an account for the list, add and update calls. It joins the database row
// with the secret store and the live sync state, so two calls on an unchanged row can differ.
Json account_record(const db::Row& row) {
  long long id = row.integer("id");
  Json out;
  out["id"] = id;
  out["email"] = row.text("email");
  out["display_name"] = row.text("display_name");
  // Only the presence of a password is reported, never the password itself.
  out["has_password"] = security::has_secret(_pwd_key(id));
  out["provider_name"] = row.text("provider_name");
  out["imap_server"] = row.text("imap_server");
  out["imap_port"] = row.integer("imap_port");
  out["smtp_server"] = row.text("smtp_server");
  out["smtp_port"] = row.integer("smtp_port");
  out["imap_security"] = row.has("imap_security") ? row.text("imap_security") : "auto";
  out["smtp_security"] = row.has("smtp_security") ? row.text("smtp_security") : "auto";
  out["smtp_username"] = row.text("smtp_username");
  out["color"] = row.text("color");
  out["auth_type"] = row.text("auth_type");
  out["oauth_provider"] = row.text("oauth_provider");
  out["ai_permission"] = row.text("ai_permission");
  out["ai_grants"] = _grants(row);
  out["is_ai_mailbox"] = row.integer("is_ai_mailbox") != 0;
  out["style_prompt"] = _opt(row.opt_text("style_prompt"));
  out["status"] = row.text("status");
  out["status_detail"] = _opt(row.opt_text("status_detail"));
  out["last_sync_at"] = _opt(row.opt_text("last_sync_at"));
  // Whether a sync runs now, and whether folders the user opened while it ran
  // wait to be synced after it: what the user asked for is done only then.
  out["sync_running"] = sync::sync_running(id);
  out["sync_queued"] = sync::sync_queued(id);
  return out;
}

Json account_record(long long account_id) { return account_record(_row_or_404(account_id)); }

Json list_accounts() {
  // Started as an array so that no accounts give [] rather than null.
  Json list = Json::array();
  for (const auto& row : db::get_conn().all("SELECT * FROM accounts ORDER BY id")) {
    list.push_back(account_record(row));
  }
  return list;
}

// Tests IMAP first, then SMTP, and reports rather than throws on a refused login. imap_ok true
// with ok false means that mail can be read but the sending check failed; smtp_problem then holds
// the reason.
AccountCheck check_account(const mail::MailConfig& cfg, const mail::imap::ImapOptions& imap,
                           const mail::SmtpOptions& smtp) {
  AccountCheck out;
  mail::imap::ConnectionTest t = mail::imap::test_connection_detail(cfg, imap);
  out.imap_ok = t.ok;
  out.detail = t.message;
  out.certificate_sha256 = t.certificate_sha256;
  // Without IMAP the account is of no use, so SMTP is not tried; detail and the certificate
  // fingerprint describe the IMAP attempt.
  if (!t.ok) return out;
  // No SMTP server means nothing to check: the result is ok and detail keeps the IMAP message.
  if (text::trim(cfg.smtp_server).empty()) {
    out.ok = true;
    return out;
  }
  try {
    mail::check_smtp_login(cfg, smtp);
    out.ok = true;
    out.detail = "IMAP 与 SMTP 登录成功";
  } catch (const mail::SmtpError& e) {
    const mail::SmtpFailureText f = mail::describe_smtp_failure(e, cfg);
    out.smtp_problem = f.message + "（" + f.detail + "）";
    out.detail = "IMAP 登录成功，但 SMTP 发信检查未通过：" + *out.smtp_problem;
  }
  return out;
}

Json add_account(const mail::AccountInput& input, const mail::imap::ImapOptions& imap, const mail::SmtpOptions& smtp) {
  mail::ResolvedAccount resolved = mail::resolve_account_input(input);
  // The logins run before the transaction starts, so it is not held open while servers answer.
  const AccountCheck check = check_account(resolved.cfg, imap, smtp);
  // Tests imap_ok, not ok: an account that cannot send is still added, with a warning in the
  // returned record.
  if (!check.imap_ok) throw ArgumentError(check.detail);
  const mail::MailConfig& cfg = resolved.cfg;
  // The duplicate check, the count that picks the colour and the insert belong to one transaction,
  // so they work on the same set of accounts.
  long long id = db::tx([&](db::Connection& c) {
    if (c.one("SELECT 1 FROM accounts WHERE email = ?", {cfg.email})) throw ArgumentError("该邮箱已添加");
    long long existing = c.scalar("SELECT COUNT(*) FROM accounts").value_or(0);
    // Colours go round the palette by the number of accounts, not by id. With a palette of 8 and
    // 10 accounts present, the next one gets index 10 % 8 = 2. After a deletion a colour may
    // therefore repeat.
    const char* color = mail::COLOR_PALETTE[static_cast<size_t>(existing) % mail::COLOR_PALETTE.size()];
    std::optional<std::string> name;
    if (input.display_name) name = mail::clean_display_name(*input.display_name);
    if (name && name->empty()) name.reset();  // left blank: not chosen yet
    // Thirteen values bind to fourteen columns, because status is a literal between color and
    // tls_pin_sha256. A new column needs its place in all three lists.
    c.run("INSERT INTO accounts(email, provider_name, imap_server, imap_port, smtp_server, smtp_port, color, status,"
          " tls_pin_sha256, display_name, imap_security, smtp_security, smtp_username, ai_grants)"
          " VALUES(?, ?, ?, ?, ?, ?, ?, 'never_synced', ?, ?, ?, ?, ?, ?)",
          {cfg.email, resolved.provider.value_or("自定义"), cfg.imap_server, cfg.imap_port, cfg.smtp_server,
           cfg.smtp_port, color, cfg.tls_pin_sha256, name, mail::security_name(cfg.imap_security),
           mail::security_name(cfg.smtp_security), cfg.smtp_username, new_account_grants()});
    return c.last_insert_id();
  });
  // The key contains the new id, so the password can be stored only after the insert. It must be
  // in place before the sync starts.
  security::set_secret(_pwd_key(id), cfg.password);
  sync::start_sync(id, {"INBOX"});
  Json record = account_record(id);
  if (check.smtp_problem) record["smtp_warning"] = "账号已添加，但暂时无法发信：" + *check.smtp_problem;
  return record;
}

Json update_account(long long account_id, const AccountPatch& p, const mail::imap::ImapOptions& imap) {
  // Read once and not refreshed, so every later comparison is with the values from before this
  // call, even after an UPDATE below. Fields absent from the patch keep their stored value.
  db::Row row = _row_or_404(account_id);
  db::Connection& c = db::get_conn();
  if (p.display_name) {
    c.run("UPDATE accounts SET display_name = ? WHERE id = ?", {mail::clean_display_name(*p.display_name), account_id});
  }
  if (p.ai_permission) {
    if (*p.ai_permission != "readonly" && *p.ai_permission != "draft_review") {
      throw ArgumentError("ai_permission 需为 readonly/draft_review");
    }
    c.run("UPDATE accounts SET ai_permission = ? WHERE id = ?", {*p.ai_permission, account_id});
  }
  if (p.style_prompt) {
    std::string style(text::trim(*p.style_prompt));
    // A blank style is stored as NULL, which account_record reports as null.
    c.run("UPDATE accounts SET style_prompt = ? WHERE id = ?",
          {style.empty() ? std::optional<std::string>() : std::optional<std::string>(style), account_id});
  }
  if (p.color) {
    if (!mail::in_palette(*p.color)) throw ArgumentError("color 需为调色板内取值");
    c.run("UPDATE accounts SET color = ? WHERE id = ?", {*p.color, account_id});
  }
  // The text that will be in force: the given one trimmed, or the stored one when the given is
  // absent or blank. A server therefore cannot be cleared by sending an empty field.
  auto text_or = [](const std::optional<std::string>& given, const std::string& stored) {
    std::string t = given ? std::string(text::trim(*given)) : std::string();
    return t.empty() ? std::string(text::trim(stored)) : t;
  };
  // Port 0 means "not given": 0 with 993 stored stays 993, while 143 replaces it.
  auto port_or = [](const std::optional<long long>& given, long long stored) {
    return given && *given != 0 ? *given : stored;
  };
  // Compares effective values, not the mere presence of fields, so a form that posts back
  // unchanged settings is no move. With 993 stored, a given 993 or 0 changes nothing, but 143
  // does. OAuth accounts never count as moving; their server fields are refused further down.
  bool server_moves = !_is_oauth(row) && (p.imap_server || p.imap_port || p.smtp_server || p.smtp_port) &&
                      (text_or(p.imap_server, row.text("imap_server")) != text::trim(row.text("imap_server")) ||
                       port_or(p.imap_port, row.integer("imap_port", 993)) != row.integer("imap_port", 993) ||
                       text_or(p.smtp_server, row.text("smtp_server")) != text::trim(row.text("smtp_server")) ||
                       port_or(p.smtp_port, row.integer("smtp_port", 465)) != row.integer("smtp_port", 465));
  // The stored password was given for the servers it was tested against; a new
  // server or port (possibly somebody else's) only ever gets a password typed
  // for it in the same request.
  if (server_moves && text_or(p.imap_server, row.text("imap_server")).empty()) {
    throw ArgumentError("IMAP 服务器不能为空");
  }
  if (server_moves && (!p.password || p.password->empty())) {
    throw ArgumentError("更改服务器或端口时，请在同一次保存中重新输入密码");
  }
  // When the servers move, the typed password is left to the block below, which tests it against
  // the new address instead of the old one.
  if (p.password && !server_moves) {
    if (_is_oauth(row)) throw ArgumentError("OAuth2 授权账号无需密码，请在账号卡片点「重新授权」更新令牌");
    mail::MailConfig cfg;
    cfg.email = row.text("email");
    cfg.password = *p.password;
    cfg.imap_server = row.text("imap_server");
    cfg.imap_port = static_cast<int>(row.integer("imap_port", 993));
    _test_login(cfg, imap);
    // _test_login throws on a refusal, so the old password stays until the new one has worked.
    security::set_secret(_pwd_key(account_id), *p.password);
    store::set_account_status(account_id, store::STATUS_OK);
  }
  // The presence of any of these fields is enough to enter, changed or not, so an OAuth account is
  // refused even when it posts back its current values.
  if (p.imap_server || p.imap_port || p.smtp_server || p.smtp_port || p.imap_security || p.smtp_security ||
      p.smtp_username) {
    if (_is_oauth(row)) throw ArgumentError("OAuth2 账号服务器随服务商预设，无需手动修改");
    mail::MailConfig cfg;
    cfg.email = row.text("email");
    cfg.imap_security = mail::parse_security_input(p.imap_security ? p.imap_security : row.opt_text("imap_security"));
    cfg.smtp_security = mail::parse_security_input(p.smtp_security ? p.smtp_security : row.opt_text("smtp_security"));
    // Unlike the server names, a given blank is kept: this is how a separate SMTP user name is
    // removed.
    cfg.smtp_username = std::string(text::trim(p.smtp_username ? *p.smtp_username : row.text("smtp_username")));
    cfg.imap_server = text_or(p.imap_server, row.text("imap_server"));
    cfg.imap_port = static_cast<int>(port_or(p.imap_port, row.integer("imap_port", 993)));
    cfg.smtp_server = text_or(p.smtp_server, row.text("smtp_server"));
    cfg.smtp_port = static_cast<int>(port_or(p.smtp_port, row.integer("smtp_port", 465)));
    if (cfg.imap_server.empty()) throw ArgumentError("IMAP 服务器不能为空");
    // The stored password can be used here only if no server or port changed, since a move without
    // a typed password was refused above.
    cfg.password = p.password ? *p.password : security::get_secret(_pwd_key(account_id)).value_or("");
    // Throws on a refusal, before the servers, the password and the status below are written.
    _test_login(cfg, imap);
    c.run("UPDATE accounts SET imap_server = ?, imap_port = ?, smtp_server = ?, smtp_port = ?, imap_security = ?,"
          " smtp_security = ?, smtp_username = ? WHERE id = ?",
          {cfg.imap_server, cfg.imap_port, cfg.smtp_server, cfg.smtp_port, mail::security_name(cfg.imap_security),
           mail::security_name(cfg.smtp_security), cfg.smtp_username, account_id});
    if (p.password) security::set_secret(_pwd_key(account_id), *p.password);
    store::set_account_status(account_id, store::STATUS_OK);
    // Only a new IMAP server or port means another mailbox. Changes to SMTP, the security modes or
    // the user name keep the stored mail.
    if (cfg.imap_server != row.text("imap_server") || cfg.imap_port != row.integer("imap_port")) {
      // Another mailbox: what is stored belongs to the old one.
      _stop_threads(account_id);
      // Runs after the threads were told to stop. The accounts row stays, so the id, colour and
      // grants survive while mail, sync positions and folders go.
      db::tx([&](db::Connection& t) {
        t.run("DELETE FROM emails WHERE account_id = ?", {account_id});
        t.run("DELETE FROM sync_state WHERE account_id = ?", {account_id});
        t.run("DELETE FROM folders WHERE account_id = ?", {account_id});
      });
      // Files go after the rows, so an exception from the transaction is met before any file is
      // touched. The fresh sync comes last, or its new files could be deleted too.
      store::delete_account_files(account_id);
      sync::start_sync(account_id, {"INBOX"});
    }
  }
  // Reads the row again, because the copy from the start of the call no longer matches.
  return account_record(account_id);
}

// Written out in full for new accounts, so _grants reads them from the column and does not fall
// back on ai_permission. It switches on the same three grants as that fallback.
std::string new_account_grants() {
  Json grants{{"read", true}, {"draft", true}, {"organize", true}, {"send", false}, {"delete", false}};
  return dump_json(grants);
}

Json set_ai_grants(long long account_id, const AiGrants& g) {
  _row_or_404(account_id);
  // Replaces the whole stored set: a grant that is false in the input is taken away, not left as
  // it was. The field is called remove because delete is a C++ keyword.
  Json grants{{"read", g.read}, {"draft", g.draft}, {"organize", g.organize}, {"send", g.send}, {"delete", g.remove}};
  db::Connection& c = db::get_conn();
  c.run("UPDATE accounts SET ai_grants = ? WHERE id = ?", {dump_json(grants), account_id});
  // The mailbox flag changes only when given; the returned object holds the grants alone.
  if (g.is_ai_mailbox) c.run("UPDATE accounts SET is_ai_mailbox = ? WHERE id = ?", {*g.is_ai_mailbox, account_id});
  return grants;
}

// Returns the id of the account with this address, converted to OAuth when it exists and inserted
// otherwise. Lookup and write share a transaction. No sync is started and no token is stored here.
long long upsert_oauth_account(const std::string& email, const std::string& provider_key,
                               const std::string& provider_name, const mail::MailConfig& servers) {
  return db::tx([&](db::Connection& c) {
    if (auto row = c.one("SELECT id FROM accounts WHERE email = ?", {email})) {
      long long id = row->integer("id");
      // An existing account keeps its id, colour, display name, grants and stored mail. The pin is
      // cleared along with the servers it was set for, and the old status no longer applies.
      c.run("UPDATE accounts SET auth_type = 'oauth2', oauth_provider = ?, provider_name = ?, imap_server = ?,"
            " imap_port = ?, smtp_server = ?, smtp_port = ?, status = 'never_synced', status_detail = NULL,"
            " tls_pin_sha256 = NULL"
            " WHERE id = ?",
            {provider_key, provider_name, servers.imap_server, servers.imap_port, servers.smtp_server,
             servers.smtp_port, id});
      return id;
    }
    long long existing = c.scalar("SELECT COUNT(*) FROM accounts").value_or(0);
    const char* color = mail::COLOR_PALETTE[static_cast<size_t>(existing) % mail::COLOR_PALETTE.size()];
    c.run("INSERT INTO accounts(email, provider_name, imap_server, imap_port, smtp_server, smtp_port, color, status,"
          " auth_type, oauth_provider, ai_grants) VALUES(?, ?, ?, ?, ?, ?, ?, 'never_synced', 'oauth2', ?, ?)",
          {email, provider_name, servers.imap_server, servers.imap_port, servers.smtp_server, servers.smtp_port,
           color, provider_key, new_account_grants()});
    return c.last_insert_id();
  });
}

// Stops the threads first, so that they do not write rows for an account that is going away, then
// removes the rows, the credentials and the files in that order.
void delete_account(long long account_id) {
  _row_or_404(account_id);
  _stop_threads(account_id);
  db::tx([&](db::Connection& c) {
    c.run("DELETE FROM emails WHERE account_id = ?", {account_id});
    c.run("DELETE FROM sync_state WHERE account_id = ?", {account_id});
    c.run("DELETE FROM folders WHERE account_id = ?", {account_id});
    // The account itself goes last, after the rows that refer to its id.
    c.run("DELETE FROM accounts WHERE id = ?", {account_id});
  });
  // The secret, the token and the files are not covered by the transaction, so they are dealt with
  // only once it has gone through.
  security::set_secret(_pwd_key(account_id), "");
  mail::oauth::delete_token(account_id);
  store::delete_account_files(account_id);
  // Can only find this account's leftovers after its rows are gone. The result is logged when
  // something was removed and is not returned to the caller.
  Json removed = db::cleanup_orphans();
  if (!removed.empty()) log::Logger("accounts").info("account {} deleted; orphans removed: {}", account_id, dump_json(removed));
}

}  // namespace velmo::mailbox
