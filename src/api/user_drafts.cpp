// Draft routes under /api/user-drafts: create, list, read, patch, delete and
// clear; attachments (multipart uploads under `files`) and template
// attachments; the precheck with the AI review; schedule, unschedule, discard,
// reopen; AI regeneration; send.
#include <nlohmann/json.hpp>

#include "ai/errors.hpp"
#include "ai/tasks.hpp"
#include "api/records.hpp"
#include "api/routers.hpp"
#include "compose/drafts.hpp"
#include "compose/outbox.hpp"
#include "compose/precheck.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "html/mail_html.hpp"
#include "http/uploads.hpp"
#include "http/validation.hpp"
#include "util/error.hpp"

namespace velmo::api {

namespace {

// Writes an absent value as JSON null, so the key stays in the object whether or not the draft has
// a value for it.
Json _opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Shared by create and patch. Each field is read as optional, so one the client left out stays
// empty instead of turning into an empty string. Both callers run f.check() on the same Fields
// before they pass the result on to compose.
compose::DraftFields _fields(http::Fields& f) {
  compose::DraftFields d;
  d.account_id = f.opt_int("account_id");
  d.mode = f.opt_str("mode");
  d.in_reply_to = f.opt_int("in_reply_to");
  d.to_addrs = f.opt_str("to_addrs");
  d.cc_addrs = f.opt_str("cc_addrs");
  d.bcc_addrs = f.opt_str("bcc_addrs");
  d.subject = f.opt_str("subject");
  d.body_html = f.opt_str("body_html");
  return d;
}

// Passes on only the name, type, path and size of each file. The contents stay on disk where
// receive_files wrote them, so nothing large is copied here.
std::vector<compose::Upload> _uploads(const http::ReceivedFiles& received) {
  std::vector<compose::Upload> out;
  for (const auto& f : received.files()) out.push_back({f.filename, f.content_type, f.path, f.size});
  return out;
}

void _reply(http::Response& res, const compose::Draft& d) { res.set_json(Json{{"draft", draft_json(d)}}); }

// Runs its own check, so the caller gets a value that has already been validated and needs no
// Fields object of its own.
std::optional<std::string> _instruction(http::Request& req) {
  auto f = http::Fields::body(req, false);
  auto instruction = f.opt_str("instruction");
  f.check();
  return instruction;
}

// The AI reply to a stored message, in Markdown.
std::string _generate_reply(long long email_id, const std::optional<std::string>& instruction) {
  // The inner join drops the row when either the message or its account is gone, so both cases end
  // in the one error below. A caller that must tell them apart has to look first, as
  // regenerate-for-email does.
  auto m = db::get_conn().one(
      "SELECT e.subject, e.sender_name, e.sender_email, e.date, e.body_text, e.body_html, a.email AS me, a.id AS aid "
      "FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id = ?",
      {email_id});
  if (!m) throw Error(ErrorKind::not_found, "原邮件或账号不存在");
  // Filled by position: the six columns have to stay in the order of the members of
  // ai::ReplySource, since swapping two strings would still compile.
  ai::ReplySource source{m->text("subject"), m->text("sender_name"), m->text("sender_email"),
                         m->text("date"),    m->text("body_text"),   m->text("body_html")};
  // The lambda captures the source, the row and the instruction by reference, so it must run
  // before this function returns. Here "me" is the address of the account that owns the message
  // and "aid" is that account's id.
  return ai::run_ai_call(
      [&] { return ai::generate_reply_draft(source, m->text("me"), instruction, m->integer("aid")); });
}

}  // namespace

// Gives every route that returns a draft the same object. Optional columns become null rather than
// disappearing, so a page can read each key without testing for it first.
Json draft_json(const compose::Draft& d) {
  Json attachments = Json::array();
  for (const auto& a : d.attachments) {
    attachments.push_back(
        Json{{"id", a.id}, {"draft_id", a.draft_id}, {"filename", a.filename}, {"mime", a.mime}, {"size", a.size}});
  }
  // Stays null when the draft carries no data of an original message. Otherwise it holds a summary
  // for display, with the snippet and not the body.
  Json email = nullptr;
  if (d.email) {
    email = Json{{"subject", d.email->subject},
                 {"sender_name", d.email->sender_name},
                 {"sender_email", d.email->sender_email},
                 {"date", d.email->date},
                 {"snippet", d.email->snippet}};
  }
  return Json{{"id", d.id},
              {"account_id", d.account_id},
              {"mode", d.mode},
              {"in_reply_to", d.in_reply_to ? Json(*d.in_reply_to) : Json(nullptr)},
              {"to_addrs", d.to_addrs},
              {"cc_addrs", d.cc_addrs},
              {"bcc_addrs", d.bcc_addrs},
              {"subject", d.subject},
              {"body_html", d.body_html},
              {"status", d.status},
              {"origin", d.origin},
              {"instruction", _opt(d.instruction)},
              {"send_at", _opt(d.send_at)},
              {"send_error", _opt(d.send_error)},
              {"attachments", attachments},
              {"created_at", d.created_at},
              {"updated_at", d.updated_at},
              {"email", email}};
}

// The handlers share one order: read the path and the fields, run f.check(), and only then call
// compose. Bad input is therefore reported before a draft is changed. An Error thrown on the way
// leaves the handler, so the success answer is set only after the work has returned.
void register_user_draft_routes(http::Router& r, const ApiContext&) {
  r.post("/api/user-drafts", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req, false);
    auto fields = _fields(f);
    f.check();
    _reply(res, compose::create_draft(fields));
  });

  r.get("/api/user-drafts", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    // A list request without a status shows the drafts being edited.
    std::string status = f.str_or("status", "editing");
    f.check();
    Json drafts = Json::array();
    for (const auto& d : compose::list_drafts(status)) drafts.push_back(draft_json(d));
    res.set_json(Json{{"drafts", drafts}});
  });

  r.del("/api/user-drafts", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    // Required here, unlike in the list route: a DELETE that names no status must not fall back to
    // a default and clear drafts the client never mentioned.
    std::string status = f.req_str("status");
    f.check();
    res.set_json(Json{{"deleted", compose::clear_drafts(status)}});
  });

  r.post("/api/user-drafts/regenerate-for-email", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    const long long email_id = f.req_int("email_id");
    auto instruction = f.opt_str("instruction");
    f.check();
    // The left join keeps the message's row even when its account is gone. No row means the
    // message is missing, while a row with a null id means only the account is, which gives the
    // two different errors below.
    auto exists = db::get_conn().one("SELECT a.id FROM emails e LEFT JOIN accounts a ON a.id = e.account_id "
                                     "WHERE e.id = ?",
                                     {email_id});
    if (!exists) throw Error(ErrorKind::not_found, "邮件不存在");
    if (exists->is_null("id")) throw Error(ErrorKind::not_found, "账号不存在");
    // The reply is generated in full before anything is stored, so a failed AI call leaves no new
    // draft behind from this route.
    const std::string markdown = _generate_reply(email_id, instruction);
    res.set_json(Json{{"ok", true}, {"draft", draft_json(compose::store_ai_reply(email_id, markdown, instruction))}});
  });

  r.get("/api/user-drafts/{draft_id}", [](http::Request& req, http::Response& res) {
    _reply(res, compose::get_draft(http::path_int(req, "draft_id")));
  });

  r.patch("/api/user-drafts/{draft_id}", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "draft_id");
    auto f = http::Fields::body(req, false);
    auto fields = _fields(f);
    f.check();
    compose::patch_draft(id, fields);
    res.set_json(Json{{"ok", true}});
  });

  r.del("/api/user-drafts/{draft_id}", [](http::Request& req, http::Response& res) {
    compose::delete_draft(http::path_int(req, "draft_id"));
    res.set_json(Json{{"ok", true}});
  });

  r.post("/api/user-drafts/{draft_id}/attachments", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "draft_id");
    // The draft is checked before its files are read off the wire, straight into its folder.
    const compose::Draft draft = compose::get_draft(id);
    // New files may use only what the stored ones leave free. With attachments of 3,000,000 and
    // 2,000,000 bytes already there, the upload is given MAX_DRAFT_ATTACH_BYTES minus 5,000,000.
    long long stored = 0;
    for (const auto& a : draft.attachments) stored += a.size;
    http::ReceivedFiles received = http::receive_files(
        req, {compose::draft_dir(id), "files", compose::MAX_DRAFT_ATTACH_BYTES - stored, compose::DRAFT_TOO_LARGE});
    _reply(res, compose::add_attachments(id, _uploads(received)));
  });

  r.del("/api/user-drafts/{draft_id}/attachments/{att_id}", [](http::Request& req, http::Response& res) {
    _reply(res, compose::delete_attachment(http::path_int(req, "draft_id"), http::path_int(req, "att_id")));
  });

  r.post("/api/user-drafts/{draft_id}/precheck", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "draft_id");
    auto f = http::Fields::body(req, false);
    const bool use_ai = f.bool_or("use_ai", true);
    f.check();
    const compose::Draft d = compose::get_draft(id);
    Json issues = Json::array();
    // The rule issues are collected first and do not depend on the AI, so they are in the answer
    // even when the review is switched off or fails.
    for (const auto& i : compose::draft_rule_issues(id, d.subject, d.body_html)) {
      issues.push_back(Json{{"code", i.code}, {"severity", i.severity}, {"message", i.message}});
    }
    bool ai_used = false;
    Json ai_error = nullptr;
    // Both the request and the setting must allow the review. Only a stored JSON false turns it
    // off: a missing setting defaults to true, and a null or a 0 is not equal to false and leaves
    // it on.
    if (use_ai && db::get_setting("ai_send_review", true) != Json(false)) {
      // A failed review does not fail the precheck. The error text goes into ai_error, ai_used
      // stays false, and the route still answers with the rule issues.
      try {
        std::vector<std::string> names;
        for (const auto& a : d.attachments) names.push_back(a.filename);
        // The review sees the body as plain text and the attachments by file name only, not their
        // contents.
        const ai::SendReview review = ai::review_send_draft(d.subject, html::html_to_plain_text(d.body_html), names);
        for (const auto& b : review.blockers) issues.push_back(Json{{"code", "ai_blocker"}, {"severity", "blocker"}, {"message", b}});
        for (const auto& w : review.warns) issues.push_back(Json{{"code", "ai_warn"}, {"severity", "warn"}, {"message", w}});
        // Set last, so it is true only when the review came back and all its findings were added.
        ai_used = true;
      } catch (const ai::AINotConfigured&) {
        // Caught ahead of the general handler, so that a missing configuration gives this fixed
        // text instead of the exception's own.
        ai_error = "AI 未配置";
      } catch (const std::exception& e) {
        ai_error = e.what();
      }
    }
    res.set_json(Json{{"issues", issues}, {"ai_used", ai_used}, {"ai_error", ai_error}});
  });

  r.post("/api/user-drafts/{draft_id}/copy-template-attachments", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "draft_id");
    auto f = http::Fields::body(req);
    std::string template_id = f.req_str("template_id");
    f.check();
    // Copy first, then load the draft again for the answer, so that its attachment list is read
    // after the change.
    const int copied = compose::copy_template_attachments(id, template_id);
    res.set_json(Json{{"draft", draft_json(compose::get_draft(id))}, {"copied", copied}});
  });

  r.post("/api/user-drafts/{draft_id}/schedule", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "draft_id");
    auto f = http::Fields::body(req);
    // No date format is checked here; schedule_draft receives the text as it came.
    std::string send_at = f.req_str("send_at");
    f.check();
    _reply(res, compose::schedule_draft(id, send_at));
  });

  r.post("/api/user-drafts/{draft_id}/unschedule", [](http::Request& req, http::Response& res) {
    _reply(res, compose::unschedule_draft(http::path_int(req, "draft_id")));
  });
  r.post("/api/user-drafts/{draft_id}/discard", [](http::Request& req, http::Response& res) {
    _reply(res, compose::discard_draft(http::path_int(req, "draft_id")));
  });
  r.post("/api/user-drafts/{draft_id}/reopen", [](http::Request& req, http::Response& res) {
    _reply(res, compose::reopen_draft(http::path_int(req, "draft_id")));
  });

  r.post("/api/user-drafts/{draft_id}/regenerate", [](http::Request& req, http::Response& res) {
    const long long id = http::path_int(req, "draft_id");
    auto instruction = _instruction(req);
    const compose::Draft d = compose::get_draft(id);
    // These checks come before the AI call, so a draft that cannot be rewritten is turned down
    // without spending one.
    if (d.status != "pending_review") throw Error(ErrorKind::invalid_input, "仅待审草稿可重写");
    if (!d.in_reply_to) throw Error(ErrorKind::invalid_input, "该草稿未关联原邮件，无法重写");
    // Looks up the draft's own account, while _generate_reply joins the account of the original
    // message. Both have to exist for the rewrite to go ahead.
    if (!db::get_conn().scalar("SELECT 1 FROM accounts WHERE id = ?", {d.account_id})) {
      throw Error(ErrorKind::not_found, "原邮件或账号不存在");
    }
    const std::string markdown = _generate_reply(*d.in_reply_to, instruction);
    res.set_json(Json{{"ok", true}, {"draft", draft_json(compose::replace_ai_draft_body(id, markdown, instruction))}});
  });

  r.post("/api/user-drafts/{draft_id}/send", [](http::Request& req, http::Response& res) {
    compose::send_user_draft(http::path_int(req, "draft_id"));
    res.set_json(Json{{"ok", true}});
  });
}

}  // namespace velmo::api
