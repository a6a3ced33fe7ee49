// Account routes: provider presets, connection test, server probing, adding,
// listing, editing, the agent's grants, deletion and a manual sync.
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "http/errors.hpp"
#include "http/validation.hpp"
#include "mail/account_forms.hpp"
#include "mail/presets.hpp"
#include "mailbox/account_admin.hpp"
#include "sync/sync_engine.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

// Upper limit for the style prompt in the account patch, handed to the field reader as max_length.
constexpr size_t STYLE_PROMPT_MAX = 2000;
// Longer names are cut to mail::DISPLAY_NAME_MAX; far longer ones are refused.
constexpr size_t DISPLAY_NAME_INPUT_MAX = 1000;

// Shared by the connection test and by adding an account, so both accept the same fields. Email
// and password are required, the rest optional. All fields are read before the one check(), and
// the input is returned after it.
mail::AccountInput _account_input(const http::Request& req) {
  auto f = http::Fields::body(req);
  mail::AccountInput in;
  in.email = f.req_str("email");
  in.password = f.req_str("password");
  in.imap_server = f.opt_str("imap_server");
  in.imap_port = f.opt_int("imap_port");
  in.smtp_server = f.opt_str("smtp_server");
  in.smtp_port = f.opt_int("smtp_port");
  in.tls_pin_sha256 = f.opt_str("tls_pin_sha256");
  in.display_name = f.opt_str("display_name", {.max_length = DISPLAY_NAME_INPUT_MAX});
  in.imap_security = f.opt_str("imap_security");
  in.smtp_security = f.opt_str("smtp_security");
  in.smtp_username = f.opt_str("smtp_username", {.max_length = 320});
  f.check();
  return in;
}

// The record is dropped: the call is made for the lookup itself, before a sync is started for the
// id.
void _require_account(long long account_id) { mailbox::account_record(account_id); }

}  // namespace

// The handlers capture nothing, and the context argument is unused, so requests share no state
// through this function; what lasts lives behind the mail, mailbox and sync calls.
void register_account_routes(http::Router& r, const ApiContext&) {
  r.get("/api/providers", [](http::Request&, http::Response& res) {
    Json list = Json::array();
    for (const auto& p : mail::presets()) {
      list.push_back(Json{{"name", p.name},
                          {"domains", p.domains},
                          {"note", p.note},
                          {"imap_server", p.imap_server},
                          {"imap_port", p.imap_port},
                          {"smtp_server", p.smtp_server},
                          {"smtp_port", p.smtp_port}});
    }
    res.set_json(Json{{"providers", list}, {"manual_note", mail::MANUAL_NOTE}});
  });

  r.post("/api/accounts/test", [](http::Request& req, http::Response& res) {
    // The raw form input is first resolved to a full configuration, and the check runs against
    // that. The provider in the answer comes from this step, the rest from the check.
    mail::ResolvedAccount resolved = mail::resolve_account_input(_account_input(req));
    const mailbox::AccountCheck t = mailbox::check_account(resolved.cfg);
    // A failed check is still a normal response with ok false and its detail. Optional values are
    // sent as null, so the keys stay the same in both cases.
    res.set_json(Json{{"ok", t.ok},
                      {"detail", t.detail},
                      {"provider", resolved.provider ? Json(*resolved.provider) : Json(nullptr)},
                      {"certificate_sha256", t.certificate_sha256 ? Json(*t.certificate_sha256) : Json(nullptr)},
                      {"imap_ok", t.imap_ok}});
  });

  r.post("/api/accounts/probe", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::string email(text::trim(f.req_str("email")));
    f.check();
    // Tested before the preset lookup and the probe, so neither is given a malformed address. The
    // address was trimmed above, so surrounding blanks do not fail it.
    if (!mail::is_valid_email(email)) throw ArgumentError("邮箱地址格式不正确");
    // One answer for two cases: the address belongs to a preset, or probing found nothing. Neither
    // is an HTTP error.
    Json not_found{{"found", false}, {"note", nullptr}};
    // A preset's values are already in the front end.
    if (mail::match_provider(email)) return res.set_json(not_found);
    // Reached when no preset matches the address.
    auto found = mail::probe_server(email);
    if (!found) return res.set_json(not_found);
    res.set_json(Json{{"found", true},
                      {"imap_server", found->imap_server},
                      {"imap_port", found->imap_port},
                      {"smtp_server", found->smtp_server},
                      {"smtp_port", found->smtp_port},
                      {"note", found->note}});
  });

  r.post("/api/accounts", [](http::Request& req, http::Response& res) {
    // Takes the same raw input as the test route; the configuration resolved there is not carried
    // over, and a passed test is not required here.
    res.set_json(Json{{"account", mailbox::add_account(_account_input(req))}});
  });

  r.get("/api/accounts", [](http::Request&, http::Response& res) {
    res.set_json(Json{{"accounts", mailbox::list_accounts()}});
  });

  r.patch("/api/accounts/{account_id}/ai-grants", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto f = http::Fields::body(req);
    mailbox::AiGrants g;
    // A missing grant takes the default given here, not the stored value. The body {"draft": true}
    // therefore gives read and draft true and organize, send and delete false, so a client has to
    // send the full set it wants.
    g.read = f.bool_or("read", true);
    g.draft = f.bool_or("draft", false);
    g.organize = f.bool_or("organize", false);
    g.send = f.bool_or("send", false);
    // The JSON name is "delete", which is a keyword in C++ and cannot name the member.
    g.remove = f.bool_or("delete", false);
    // Unlike the grants above it has no default, so update code can tell a missing flag from
    // false.
    g.is_ai_mailbox = f.opt_bool("is_ai_mailbox");
    f.check();
    res.set_json(Json{{"ok", true}, {"ai_grants", mailbox::set_ai_grants(id, g)}});
  });

  r.patch("/api/accounts/{account_id}", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto f = http::Fields::body(req);
    // Each field stays empty when the body does not name it, so a missing field can be told from
    // one sent with an empty text. Unlike the grants, no defaults are filled in.
    mailbox::AccountPatch p;
    p.display_name = f.opt_str("display_name", {.max_length = DISPLAY_NAME_INPUT_MAX});
    p.password = f.opt_str("password");
    p.color = f.opt_str("color");
    p.imap_server = f.opt_str("imap_server");
    p.imap_port = f.opt_int("imap_port");
    p.smtp_server = f.opt_str("smtp_server");
    p.smtp_port = f.opt_int("smtp_port");
    p.imap_security = f.opt_str("imap_security");
    p.smtp_security = f.opt_str("smtp_security");
    p.smtp_username = f.opt_str("smtp_username", {.max_length = 320});
    p.ai_permission = f.opt_str("ai_permission");
    p.style_prompt = f.opt_str("style_prompt", {.max_length = STYLE_PROMPT_MAX});
    f.check();
    res.set_json(Json{{"ok", true}, {"account", mailbox::update_account(id, p)}});
  });

  r.del("/api/accounts/{account_id}", [](http::Request& req, http::Response& res) {
    mailbox::delete_account(http::path_int(req, "account_id"));
    res.set_json(Json{{"ok", true}});
  });

  r.post("/api/accounts/{account_id}/sync", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "account_id");
    auto q = http::Fields::query(req);
    // The folder comes from the query string, not from a body; without it the inbox is synced.
    std::string folder = q.str_or("folder", "INBOX");
    q.check();
    // Comes after the query check and before start_sync, so a bad query is dealt with before the
    // account is looked up.
    _require_account(id);
    res.set_json(sync::start_sync(id, {folder}));
  });
}

}  // namespace velmo::api
