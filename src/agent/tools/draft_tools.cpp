// The agent's draft and sending tools. Everything the agent writes lands in
// the common draft table as "pending_review" with origin "ai", where the user
// sees it; status changes go through compose/drafts.hpp and a send goes through
// the outbox (compose/outbox.hpp) after the same rule checks as the user's own
// sending plus the optional AI review, and never while a check has a blocker.
// Whether a send may run unattended is decided before execute (the approval
// rules in actions.cpp); nothing here bypasses them.
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "agent/tools/tools.hpp"
#include "ai/tasks.hpp"
#include "compose/drafts.hpp"
#include "compose/outbox.hpp"
#include "compose/precheck.hpp"
#include "compose/templates.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "html/mail_html.hpp"
#include "mail/imap/client.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::agent::ops {

namespace {

// A missing key, a value that is not a string and a blank string all come back as an empty string,
// so callers test only empty() to mean "not given". update_draft relies on this to leave a column
// alone.
std::string _trimmed(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

// Zero doubles as "not given": create_draft and apply_signature test the result as a condition.
// Only a JSON integer counts, so a draft_id sent as the string "12" becomes 0 and looks up id 0.
long long _int(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// The draft row (id, account_id, status, to_addrs, subject, body_html), or an
// error answer in `refusal`. Outside the scope raises the permission error.
std::optional<db::Row> _draft(const Json& args, const Scope& scope, Json& refusal) {
  auto row = db::get_conn().one("SELECT id, account_id, status, to_addrs, subject, body_html FROM user_drafts WHERE id = ?",
                                {_int(args, "draft_id")});
  // A missing draft is an ordinary answer the caller returns as it is, so `refusal` is filled only
  // on this path. An out-of-scope draft throws instead and never reaches the caller's null check.
  if (!row) {
    refusal = Json{{"error", "草稿不存在"}};
    return std::nullopt;
  }
  if (std::find(scope.begin(), scope.end(), row->integer("account_id")) == scope.end())
    throw ToolPermissionError("草稿不属于当前会话的账号范围");
  return row;
}

// Each caller passes its own list of statuses: editing and scheduling accept "scheduled", while
// discard_draft does not.
bool _one_of(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (s == x) return true;
  return false;
}

}  // namespace

Json create_draft(const Json& args, long long primary, const Scope& scope) {
  std::string to = _trimmed(args, "to");
  std::string subject = _trimmed(args, "subject");
  std::string body = _trimmed(args, "body");
  // Subject is not required here because it can still be derived below. apply_template depends on
  // this check too, since it passes its recipient and the template text through this function.
  if (to.empty() || body.empty()) return Json{{"error", "收件人与正文不能为空"}};
  std::optional<long long> in_reply_to;
  if (long long email_id = _int(args, "email_id")) {
    auto rows = load_email_rows({email_id});
    // The guard runs before anything of the quoted message is used, so neither its subject nor its
    // id can enter a draft when the message lies outside the session's accounts.
    scope_guard(rows, scope);
    // An email_id that matches no row is not an error: in_reply_to stays unset and the draft is
    // stored without a link to a message. An explicit subject wins over the one derived from the
    // original.
    if (!rows.empty()) {
      in_reply_to = email_id;
      if (subject.empty()) subject = mail::imap::reply_subject(rows.front().value("subject", std::string()));
    }
  }
  if (subject.empty()) subject = "（无主题）";
  auto& conn = db::get_conn();
  // The draft belongs to `primary`, even when the answered message sits in another account of the
  // scope. The body argument is Markdown and is stored as HTML, the form that update_draft and
  // send_draft also work with.
  conn.run(
      "INSERT INTO user_drafts(account_id, mode, in_reply_to, to_addrs, subject, body_html, status, origin, instruction) "
      "VALUES(?, 'reply', ?, ?, ?, ?, 'pending_review', 'ai', '总管家起草')",
      {primary, in_reply_to, to, subject, html::markdown_body_html(body)});
  // The id must be read from the same connection straight after the insert, because another insert
  // in between would change it. apply_template recognises success by the presence of "draft_id" in
  // this answer.
  return Json{{"draft_id", conn.last_insert_id()},
              {"status", "pending_review"},
              {"hint", "草稿已进入待审列表，用户批准后发送；可用 update_draft/schedule_draft 继续操作"}};
}

Json update_draft(const Json& args, long long, const Scope& scope) {
  Json refusal;
  auto row = _draft(args, scope, refusal);
  if (!row) return refusal;
  std::string status = row->text("status");
  // The status is checked before the arguments, so a draft in any other state is refused whatever
  // fields came along.
  if (!_one_of(status, {"pending_review", "editing", "scheduled"}))
    return Json{{"error", "草稿状态为 " + status + "，不可修改"}};
  Json updated = Json::array();
  long long id = row->integer("id");
  std::string to = _trimmed(args, "to"), subject = _trimmed(args, "subject"), body = _trimmed(args, "body");
  // Blank values count as absent, which means this tool cannot empty a field. Without this check a
  // call with nothing to change would still touch updated_at.
  if (to.empty() && subject.empty() && body.empty())
    return Json{{"error", "未提供任何要修改的字段（to/subject/body）"}};
  // One transaction covers the separate column updates, so a failure midway leaves the draft as it
  // was. For example, a new subject and body give "updated" = ["subject", "body_html"], and the
  // recipient column is not written.
  db::tx([&](db::Connection& c) {
    if (!to.empty()) {
      c.run("UPDATE user_drafts SET to_addrs = ? WHERE id = ?", {to, id});
      updated.push_back("to_addrs");
    }
    if (!subject.empty()) {
      c.run("UPDATE user_drafts SET subject = ? WHERE id = ?", {subject, id});
      updated.push_back("subject");
    }
    if (!body.empty()) {
      c.run("UPDATE user_drafts SET body_html = ? WHERE id = ?", {html::markdown_body_html(body), id});
      updated.push_back("body_html");
    }
    c.run("UPDATE user_drafts SET updated_at = datetime('now') WHERE id = ?", {id});
  });
  return Json{{"draft_id", id}, {"updated", updated}};
}

Json schedule_draft(const Json& args, long long, const Scope& scope) {
  Json refusal;
  auto row = _draft(args, scope, refusal);
  if (!row) return refusal;
  std::string status = row->text("status");
  // "scheduled" is accepted as well, so a draft that already has a time can be given a new one.
  if (!_one_of(status, {"editing", "scheduled", "pending_review"}))
    return Json{{"error", "草稿状态为 " + status + "，不可定时"}};
  std::string send_at = _trimmed(args, "send_at");
  try {
    compose::schedule_draft(row->integer("id"), send_at);
  } catch (const Error& e) {
    std::string msg = e.what();
    // The match is on the exact message text thrown by the compose code, and rewording it there
    // would lose this friendlier hint with its sample time. Other Error messages pass through
    // unchanged, and exceptions of other types are not caught here.
    if (msg == "时间格式无效") return Json{{"error", "send_at 需为 ISO 时间（如 2026-09-15T09:00:00）"}};
    return Json{{"error", msg}};
  }
  return Json{{"draft_id", row->integer("id")}, {"scheduled_at", send_at}};
}

Json discard_draft(const Json& args, long long, const Scope& scope) {
  Json refusal;
  auto row = _draft(args, scope, refusal);
  if (!row) return refusal;
  std::string status = row->text("status");
  if (!_one_of(status, {"pending_review", "editing"})) return Json{{"error", "草稿状态为 " + status + "，不可丢弃"}};
  compose::discard_draft(row->integer("id"));
  return Json{{"discarded", row->integer("id")}};
}

Json send_draft(const Json& args, long long, const Scope& scope) {
  Json refusal;
  auto row = _draft(args, scope, refusal);
  if (!row) return refusal;
  long long id = row->integer("id");
  std::string subject = row->text("subject"), body_html = row->text("body_html");
  Json issues = Json::array();
  // Rule issues come first and are always gathered, so the send decision has a basis even when the
  // AI review is switched off or fails.
  for (const auto& i : compose::draft_rule_issues(id, subject, body_html))
    issues.push_back(Json{{"code", i.code}, {"severity", i.severity}, {"message", i.message}});
  // Only a stored literal false turns the review off; a missing setting defaults to true, and any
  // other value also leaves it on.
  if (db::get_setting("ai_send_review", true) != Json(false)) {
    try {
      std::vector<std::string> names;
      // The reviewer gets the attachment names only, not their contents, together with the body
      // reduced to plain text.
      for (const auto& a : db::get_conn().all("SELECT filename FROM user_draft_attachments WHERE draft_id = ? ORDER BY id", {id}))
        names.push_back(a.text("filename"));
      auto review = ai::review_send_draft(subject, html::html_to_plain_text(body_html), names);
      for (const auto& b : review.blockers) issues.push_back(Json{{"code", "ai_blocker"}, {"severity", "blocker"}, {"message", b}});
      for (const auto& w : review.warns) issues.push_back(Json{{"code", "ai_warn"}, {"severity", "warn"}, {"message", w}});
    } catch (const std::exception&) {
      // The review is advisory: its failure leaves the rule issues alone.
    }
  }
  std::string blockers, warns;
  for (const auto& i : issues) {
    // Anything whose severity is not exactly "blocker" lands in the warnings. Messages are joined
    // with "；", so blockers A and B read "A；B", and the separator is added only when text is
    // already there.
    std::string& into = i["severity"] == "blocker" ? blockers : warns;
    if (!into.empty()) into += "；";
    into += i["message"].get<std::string>();
  }
  // One blocker from either source ends the call before the outbox is reached. Warnings alone do
  // not stop it; they are appended to the note of the success answer.
  if (!blockers.empty())
    return Json{{"error", "发送前检查未通过，先修正再发：" + blockers},
                {"issues", issues},
                {"hint", "用 update_draft 改正文/主题，或确认附件已就位后再 send_draft"}};
  compose::send_user_draft(id);  // a MailError reaches the model with its message
  std::string note = "发送不可撤销";
  if (!warns.empty()) note += "；提示：" + warns;
  return Json{{"sent", true}, {"to", row->text("to_addrs")}, {"subject", subject}, {"note", note}};
}

Json apply_template(const Json& args, long long primary, const Scope& scope) {
  std::string template_id = _trimmed(args, "template_id");
  const Json templates = compose::get_compose_extras().templates;
  const Json* chosen = nullptr;
  std::string names;
  // The loop does not stop at the match, because `names` must list the whole choice for the error
  // below. `chosen` points into the local `templates`, which therefore has to outlive its last use
  // near the end of the function.
  for (const auto& t : templates) {
    if (!t.is_object()) continue;
    const Json id = t.value("id", Json());
    // Ids may be stored as strings or numbers and are compared as text, so a stored number 3
    // matches the argument "3". The same conversion is repeated for the attachment copy.
    std::string id_text = id.is_string() ? id.get<std::string>() : id.dump();
    if (!chosen && id_text == template_id) chosen = &t;
    if (!names.empty()) names += "、";
    names += t.value("name", std::string()) + "(" + id_text + ")";
  }
  if (!chosen) return Json{{"error", "模板不存在，可用：" + (names.empty() ? std::string("（无模板）") : names)}};
  std::string body = chosen->value("content", std::string());
  if (std::string extra = _trimmed(args, "extra"); !extra.empty()) body += "\n\n" + extra;
  std::string subject = _trimmed(args, "subject");
  // An explicit subject wins, then the template's own; if both are blank, create_draft falls back
  // to the reply subject or its placeholder.
  if (subject.empty()) subject = std::string(text::trim(chosen->value("subject", std::string())));
  Json draft_args{{"to", args.value("to", Json(""))}, {"subject", subject}, {"body", body}};
  if (long long email_id = _int(args, "email_id")) draft_args["email_id"] = email_id;
  Json out = create_draft(draft_args, primary, scope);
  // The draft has to exist before attachments can be copied, since they are stored under its id. A
  // refusal from create_draft, such as an empty recipient, is returned here unchanged.
  if (!out.contains("draft_id")) return out;
  const Json id = chosen->value("id", Json());
  int copied = compose::copy_template_attachments(out["draft_id"].get<long long>(), id.is_string() ? id.get<std::string>() : id.dump());
  if (copied > 0) out["hint"] = out["hint"].get<std::string>() + "；模板附件已复制 " + std::to_string(copied) + " 个进草稿";
  return out;
}

Json apply_signature(const Json& args, long long, const Scope& scope) {
  Json refusal;
  auto row = _draft(args, scope, refusal);
  if (!row) return refusal;
  std::string status = row->text("status");
  if (!_one_of(status, {"pending_review", "editing", "scheduled"}))
    return Json{{"error", "草稿状态为 " + status + "，不可修改"}};
  // Without an account_id the draft's own account supplies the signature.
  long long account = _int(args, "account_id");
  if (!account) account = row->integer("account_id");
  bool has_entry = false;
  for (const auto& e : compose::get_compose_extras().signatures) {
    const Json id = e.is_object() ? e.value("account_id", Json()) : Json();
    if (id.is_number_integer() && id.get<long long>() == account) has_entry = true;
    if (has_entry) break;
  }
  // Checked separately because an unchanged body further down is reported as "already signed"; an
  // account without an entry must get its own answer.
  if (!has_entry) return Json{{"error", "该账号没有设置签名档"}};
  long long id = row->integer("id");
  const std::string body = row->text("body_html");
  // The same append the outbox makes for AI drafts, so a send later adds nothing twice.
  const std::string signed_body = compose::with_ai_signature(body, account);
  // Equality with the old body is how a repeated call is noticed. This answer carries no draft_id,
  // which summary_apply_signature uses to tell it from a real append.
  if (signed_body == body) return Json{{"ok", true}, {"hint", "草稿已包含该签名，跳过"}};
  db::get_conn().run("UPDATE user_drafts SET body_html = ?, updated_at = datetime('now') WHERE id = ?", {signed_body, id});
  return Json{{"ok", true}, {"draft_id", id}, {"hint", "签名已追加到草稿正文末尾"}};
}

namespace {
std::string _field(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return "?";
  // Strings are taken out directly because dump() would wrap them in quotes; numbers such as a
  // draft id go through dump().
  return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

std::string summary_create_draft(const Json& r) { return "草稿 #" + _field(r, "draft_id") + " 已进入待审"; }
std::string summary_update_draft(const Json& r) { return "已修改草稿 #" + _field(r, "draft_id"); }
std::string summary_schedule_draft(const Json& r) {
  return "草稿 #" + _field(r, "draft_id") + " 已定时 " + _field(r, "scheduled_at");
}
std::string summary_discard_draft(const Json& r) { return "草稿 #" + _field(r, "discarded") + " 已丢弃"; }
std::string summary_send_draft(const Json& r) { return "已发送给 " + _field(r, "to"); }
std::string summary_apply_template(const Json& r) { return "模板草稿 #" + _field(r, "draft_id") + " 已进入待审"; }
std::string summary_apply_signature(const Json& r) {
  return r.contains("draft_id") ? "签名已追加到草稿 #" + _field(r, "draft_id") : std::string("签名未变更");
}

}  // namespace velmo::agent::ops
