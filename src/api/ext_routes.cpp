// The external API under /api/ext/v1: the mailbox, drafts, folders, contacts,
// digest, jobs and the agent for the user's own scripts. Each row names the
// scope a key needs; the service runs the access check and writes the call
// log from those rows (app/service.cpp), and the published description and
// the assistant tools are made from the same rows. Handlers only read their
// parameters and call the operation the front end's routes use, so limits,
// answers and messages are the same on both sides; errors leave here as
// velmo::Error and are wrapped in the external envelope by the error mapping.
#include <nlohmann/json.hpp>

#include <fstream>

#include "agent/actions.hpp"
#include "ai/daily_brief.hpp"
#include "ai/digest.hpp"
#include "ai/errors.hpp"
#include "api/agent_runs.hpp"
#include "api/records.hpp"
#include "api/routers.hpp"
#include "compose/drafts.hpp"
#include "compose/outbox.hpp"
#include "compose/trust.hpp"
#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "extapi/keys.hpp"
#include "api/ext_key_header.hpp"
#include "html/mail_html.hpp"
#include "http/error_mapping.hpp"
#include "http/uploads.hpp"
#include "http/validation.hpp"
#include "jobs/jobs.hpp"
#include "mail/accounts.hpp"
#include "mailbox/account_admin.hpp"
#include "mailbox/email_actions.hpp"
#include "store/email_error.hpp"
#include "store/email_list.hpp"
#include "store/thread_list.hpp"
#include "store/email_view.hpp"
#include "store/folder_cache.hpp"
#include "sync/sync_engine.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

using http::ParamDoc;
using http::Scope;

// _operation_id cuts the same prefix from the patterns and OPENAPI_PATH spells it out again, so a
// new version of the path has to change in all three places.
constexpr const char* PREFIX = "/api/ext/v1";

// Marks a row as external, which is what ext_openapi selects on. Without a tool name the row still
// appears in the description, with an id derived from its method and path.
http::RouteFlags _row(Scope scope, const char* summary, std::vector<ParamDoc> params = {}, const char* tool = nullptr) {
  http::RouteFlags f;
  f.surface = http::Surface::external;
  f.scope = scope;
  f.summary = summary;
  f.params = std::move(params);
  f.tool = tool;
  return f;
}

std::string _p(const char* path) { return std::string(PREFIX) + path; }

// Shared by the rows that create or change a draft, and read back by read_draft_body under the
// same three names. The last column is JSON text, so "\"\"" stands for an empty string.
const std::vector<ParamDoc>& _body_fields() {
  static const std::vector<ParamDoc> fields = {
      {"body_html", "body", "string", false, "正文 HTML（发送时清洗）", "\"\""},
      {"body_md", "body", "string", false, "正文 Markdown", "\"\""},
      {"body_text", "body", "string", false, "正文纯文本（换行保留）", "\"\""},
  };
  return fields;
}

// Works on its own copy of the list and appends the body fields, so the route's own fields come
// first in the description.
std::vector<ParamDoc> _with_body(std::vector<ParamDoc> params) {
  for (const auto& p : _body_fields()) params.push_back(p);
  return params;
}

// The body of a new draft: at most one of body_html (kept as given; the
// sending path cleans it), body_md (converted like the AI's drafts) and
// body_text (escaped, line feeds become <br />).
struct DraftBody {
  std::string html, md, text;

  // An empty string counts as not given: body_md "" with body_text "x" passes as text, while two
  // filled fields add up to 2 and are refused. With all three empty the result is an empty string,
  // which is a valid body for a new draft.
  std::string html_or_throw() const {
    if (int(!html.empty()) + int(!md.empty()) + int(!text.empty()) > 1) {
      throw Error(ErrorKind::invalid_input, "body_html / body_md / body_text 只能三选一");
    }
    if (!md.empty()) return html::markdown_to_email_html(md);
    if (!text.empty()) return _escaped_lines(text);
    return html;
  }

  // Escaping runs before line feeds are replaced; the other way round the inserted tags would be
  // escaped too. "a<b" followed by a line feed and "c" becomes a&lt;b<br />c.
  static std::string _escaped_lines(std::string_view in) {
    std::string out;
    for (char c : text::escape_html(in)) {
      if (c == '\n') {
        out += "<br />";
      } else {
        out += c;
      }
    }
    return out;
  }
};

// Only reads the three fields. Callers run f.check() next and html_or_throw() after that, so
// malformed fields are reported before the rule of one body per draft is applied.
DraftBody read_draft_body(http::Fields& f) {
  return DraftBody{f.str_or("body_html", ""), f.str_or("body_md", ""), f.str_or("body_text", "")};
}

// The common answer of the routes that return a single draft, so scripts find it under "draft"
// whichever of them they called.
Json _draft_answer(const compose::Draft& d) { return Json{{"draft", draft_json(d)}}; }

// ---- accounts and mail ------------------------------------------------------

void _accounts(http::Request&, http::Response& res) {
  Json out = Json::array();
  for (const auto& a : mailbox::list_accounts()) {
    Json item = Json::object();
    // Works as an allow list: other fields of the account records do not reach scripts. A listed
    // key that is absent is sent as null, so the items all have the same shape.
    for (const char* k : {"id", "email", "display_name", "color", "status", "status_detail", "last_sync_at"}) {
      item[k] = a.contains(k) ? a[k] : Json(nullptr);
    }
    out.push_back(std::move(item));
  }
  res.set_json(Json{{"accounts", out}});
}

// Shared by the message list and the conversation list, so both understand the same filters. A new
// filter has to be read here and described in _list_params.
store::EmailListQuery _list_query(http::Request& req) {
  auto f = http::Fields::query(req);
  store::EmailListQuery q;
  q.account_id = f.opt_int("account_id");
  q.folder = f.str_or("folder", "");
  q.q = f.str_or("q", "");
  // The optional readers keep "not given" apart from "false": without is_read the field stays
  // unset, while is_read=false is a filter value of its own.
  q.is_read = f.opt_bool("is_read");
  q.starred = f.opt_bool("starred");
  q.has_attachments = f.opt_bool("has_attachments");
  q.category = f.str_or("category", "");
  q.sender = f.str_or("sender", "");
  q.recipient = f.str_or("recipient", "");
  q.after = f.str_or("after", "");
  q.before = f.str_or("before", "");
  // Fixed here and not read from the query, so a script has no parameter to change it.
  q.archived = false;
  // Only the exact word "relevance" switches the order. Another value is not reported as an error
  // and leaves the default order in place.
  q.by_relevance = f.str_or("sort", "") == "relevance";
  q.limit = f.int_or("limit", store::LIST_LIMIT_DEFAULT);
  q.offset = f.int_or("offset", 0);
  f.check();
  return q;
}

void _emails(http::Request& req, http::Response& res) { res.set_json(store::list_emails(_list_query(req))); }

void _threads(http::Request& req, http::Response& res) { res.set_json(store::list_threads(_list_query(req))); }

void _thread(http::Request& req, http::Response& res) {
  res.set_json(store::get_thread(http::path_int(req, "thread_id")));
}

// The list's filters, the same for messages and conversations.
std::vector<ParamDoc> _list_params() {
  // The handler takes its page size from store::LIST_LIMIT_DEFAULT and not from the "50" in this
  // table, so the two have to be changed together.
  return {{"account_id", "query", "integer", false, "只看此账号"},
          {"folder", "query", "string", false, "文件夹（默认收件箱）"},
          {"q", "query", "string", false, "搜索词（搜索时跨全部文件夹）：空格分隔的词须同时出现，支持 \"短语\"、-排除、OR、from:/to:/cc:/subject:/is:unread/in:/after:/before: 等"},
          {"is_read", "query", "boolean", false, "已读/未读"},
          {"starred", "query", "boolean", false, "星标"},
          {"category", "query", "string", false, "分类：work/personal/notification/verification/promo/social"},
          {"sender", "query", "string", false, "发件人地址或名字包含"},
          {"recipient", "query", "string", false, "收件人包含"},
          {"after", "query", "string", false, "此日期之后（YYYY-MM-DD 或 ISO 时间）"},
          {"before", "query", "string", false, "此日期之前"},
          {"has_attachments", "query", "boolean", false, "有附件"},
          {"sort", "query", "string", false, "relevance：搜索结果按相关度排序（默认最新在前）"},
          {"limit", "query", "integer", false, "每页条数（1–200）", "50"},
          {"offset", "query", "integer", false, "跳过条数", "0"}};
}

// Meant for polling: a script starts without since_id, which reads as 0, and passes the latest_id
// of each answer as the next since_id.
void _recent(http::Request& req, http::Response& res) {
  auto f = http::Fields::query(req);
  long long since = f.int_or("since_id", 0);
  auto account = f.opt_int("account_id");
  long long limit = f.int_or("limit", store::LIST_LIMIT_DEFAULT);
  f.check();
  res.set_json(store::recent_emails(since, account, limit));
}

void _email(http::Request& req, http::Response& res) {
  res.set_json(store::get_email(http::path_int(req, "email_id"), false));
}

void _attachment(http::Request& req, http::Response& res) {
  const long long email_id = http::path_int(req, "email_id");
  const long long attachment_id = http::path_int(req, "attachment_id");
  // The address names the message: an attachment of another one is not found here.
  if (!db::get_conn().scalar("SELECT 1 FROM attachments WHERE id = ? AND email_id = ?", {attachment_id, email_id})) {
    throw store::EmailError(ErrorKind::not_found, store::ATTACHMENT_NOT_FOUND);
  }
  store::AttachmentDownload d = store::attachment_download(attachment_id, false);
  // The stream callback runs after this handler has returned, so it shares ownership of the open
  // file. The shared pointer also keeps the callback copyable, which a captured ifstream would not
  // allow.
  auto in = std::make_shared<std::ifstream>(d.path, std::ios::binary);
  // Opening the file before any response field is set lets a file missing on disk still be
  // answered as not found. Once streaming has begun that answer is no longer possible.
  if (!*in) throw store::EmailError(ErrorKind::not_found, store::ATTACHMENT_NOT_FOUND);
  res.status = 200;
  res.content_type = d.media_type;
  res.stream = [in](http::StreamSink& sink) {
    std::vector<char> buffer(64 * 1024);
    // The last, short read sets the fail state but still leaves bytes in gcount(), hence the
    // second condition. A file of 150000 bytes goes out as 65536, 65536 and 18928 bytes, and the
    // next read yields 0 and ends the loop.
    while (in->read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in->gcount() > 0) {
      // A sink that no longer accepts data ends the copy at once, and the file closes when the
      // last owner of the stream goes away.
      if (!sink.write(std::string_view(buffer.data(), static_cast<size_t>(in->gcount())))) return;
    }
  };
  // nosniff keeps a browser from treating the attachment as another type than the one declared.
  // The disposition and the content policy come from the store.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", d.content_disposition);
  res.set_header("Content-Security-Policy", store::ATTACHMENT_CSP);
}

void _actions(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  auto ids = f.opt_int_list("ids");
  // Reported by hand because the optional reader accepts a missing field. It has to stand before
  // f.check() to be raised together with other field errors. An empty list counts as given and is
  // passed on.
  if (!f.has("ids")) f.fail("ids", "Field required", "missing");
  std::string action = f.req_str("action");
  auto folder = f.opt_str("folder");
  f.check();
  mailbox::BatchOutcome done = mailbox::batch_action(ids.value_or(std::vector<long long>{}), action, folder);
  // Actions that run in the background answer with a job_id, which the script follows at
  // /jobs/{job_id}. Here ok means that the work was taken on, not that it is finished.
  if (done.job_id) return res.set_json(Json{{"ok", true}, {"job_id", *done.job_id}});
  // A partial failure is still a normal answer: with 3 updated and 1 failed, ok is false and both
  // counts are given, so scripts must look at ok and not just at the status code.
  res.set_json(Json{{"ok", done.failed == 0}, {"updated", done.updated}, {"failed", done.failed}});
}

// ---- drafts -----------------------------------------------------------------

void _drafts(http::Request& req, http::Response& res) {
  auto f = http::Fields::query(req);
  // This default is repeated as text in the route's row; keep the two equal.
  std::string status = f.str_or("status", "pending_review");
  f.check();
  Json drafts = Json::array();
  for (const auto& d : compose::list_drafts(status)) drafts.push_back(draft_json(d));
  res.set_json(Json{{"drafts", drafts}});
}

void _draft(http::Request& req, http::Response& res) {
  res.set_json(_draft_answer(compose::get_draft(http::path_int(req, "draft_id"))));
}

void _delete_draft(http::Request& req, http::Response& res) {
  const long long id = http::path_int(req, "draft_id");
  const compose::Draft d = compose::get_draft(id);
  // Drafts waiting for the user's review or for their send time are the
  // user's decision, not a script's.
  if (d.status != "editing" && d.status != "discarded") {
    http::render_message(req, res, 409, "草稿状态为 " + d.status + "，仅 editing/discarded 可删除");
    return;
  }
  compose::delete_draft(id);
  res.set_json(Json{{"ok", true}});
}

void _new_draft(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  compose::DraftFields d;
  d.account_id = f.req_int("account_id");
  d.mode = "new";
  d.to_addrs = f.str_or("to", "");
  d.cc_addrs = f.str_or("cc", "");
  d.bcc_addrs = f.str_or("bcc", "");
  d.subject = f.str_or("subject", "");
  DraftBody body = read_draft_body(f);
  f.check();
  // Converted only after f.check() has accepted the fields. If more than one body was given this
  // throws, and no draft is created.
  d.body_html = body.html_or_throw();
  res.set_json(_draft_answer(compose::create_draft(d)));
}

void _reply_draft(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  long long email_id = f.req_int("email_id");
  bool reply_all = f.bool_or("reply_all", false);
  std::string cc = f.str_or("cc", "");
  std::string bcc = f.str_or("bcc", "");
  DraftBody body = read_draft_body(f);
  f.check();
  // Recipients and subject are not read from the request; the draft is built from email_id and
  // reply_all. Both cc and bcc are plain strings, so swapping them would compile and put hidden
  // recipients in the open.
  res.set_json(_draft_answer(compose::create_reply_draft(email_id, body.html_or_throw(), reply_all, cc, bcc)));
}

void _forward_draft(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  long long email_id = f.req_int("email_id");
  std::string to = f.str_or("to", "");
  // Attachments of the original mail are left out unless the script asks for them.
  bool with_files = f.bool_or("include_attachments", false);
  std::string cc = f.str_or("cc", "");
  std::string bcc = f.str_or("bcc", "");
  DraftBody body = read_draft_body(f);
  f.check();
  res.set_json(
      _draft_answer(compose::create_forward_draft(email_id, to, body.html_or_throw(), with_files, cc, bcc)));
}

void _update_draft(http::Request& req, http::Response& res) {
  const long long id = http::path_int(req, "draft_id");
  auto f = http::Fields::body(req);
  compose::DraftFields d;
  // Absent fields stay unset instead of becoming empty strings, so a request with only a subject
  // does not touch the recipients. That is why these use opt_str where _new_draft uses str_or.
  d.to_addrs = f.opt_str("to");
  d.cc_addrs = f.opt_str("cc");
  d.bcc_addrs = f.opt_str("bcc");
  d.subject = f.opt_str("subject");
  DraftBody body = read_draft_body(f);
  f.check();
  std::string html = body.html_or_throw();
  // The body is replaced only when one of the three fields has content. Since an empty body field
  // counts as not given, {"body_text": ""} leaves the stored body alone.
  if (!body.html.empty() || !body.md.empty() || !body.text.empty()) d.body_html = html;
  // A script may change a draft in progress or one waiting for review; a
  // scheduled one is unscheduled in Velmo first, a sent one is history.
  const compose::Draft current = compose::get_draft(id);
  // Again a list of permitted states, tested before anything is written, so a refused request
  // changes nothing, not even the recipients.
  if (current.status != "editing" && current.status != "pending_review") {
    http::render_message(req, res, 409, "草稿状态为 " + current.status + "，仅 editing/pending_review 可修改");
    return;
  }
  compose::patch_draft(id, d);
  // The copy in current dates from before the change, so the draft is read again for the answer.
  res.set_json(_draft_answer(compose::get_draft(id)));
}

// A key sends, now or later, what the agent may send unattended; anything
// else the user sends from Velmo.
void _require_unattended_send(long long draft_id) {
  // An empty string means that sending is allowed. Otherwise the text is the reason, and it opens
  // the error message that sends the user to Velmo for confirmation.
  if (std::string refusal = compose::unattended_send_refusal(draft_id); !refusal.empty())
    throw Error(ErrorKind::forbidden, refusal + "，请在 Velmo 中确认后发送");
}

void _schedule(http::Request& req, http::Response& res) {
  const long long id = http::path_int(req, "draft_id");
  auto f = http::Fields::body(req);
  std::string send_at = f.req_str("send_at");
  f.check();
  // Runs before the schedule is stored, so a refused draft keeps its present state. _approve makes
  // the same test, which keeps a script from scheduling what it may not send at once.
  _require_unattended_send(id);
  res.set_json(_draft_answer(compose::schedule_draft(id, send_at)));
}

void _upload(http::Request& req, http::Response& res) {
  const long long id = http::path_int(req, "draft_id");
  const compose::Draft draft = compose::get_draft(id);
  // The size limit covers the draft as a whole and not one request. With a limit of 100 and stored
  // files of 30 and 45, this upload may bring 25 at most.
  long long stored = 0;
  for (const auto& a : draft.attachments) stored += a.size;
  // The remaining allowance is handed to the receiver, so the limit applies while the files are
  // being taken in, before any is attached to the draft. The field name "files" must match the
  // route's row.
  http::ReceivedFiles received = http::receive_files(
      req, {compose::draft_dir(id), "files", compose::MAX_DRAFT_ATTACH_BYTES - stored, compose::DRAFT_TOO_LARGE});
  std::vector<compose::Upload> uploads;
  // Passes on name, type, path and size; the contents stay on disk in the draft's directory and
  // are not loaded here.
  for (const auto& file : received.files()) uploads.push_back({file.filename, file.content_type, file.path, file.size});
  res.set_json(_draft_answer(compose::add_attachments(id, uploads)));
}

void _approve(http::Request& req, http::Response& res) {
  // Must come before the send call, as it is the throw in here that stops a refused draft from
  // going out.
  _require_unattended_send(http::path_int(req, "draft_id"));
  compose::send_user_draft(http::path_int(req, "draft_id"));
  res.set_json(Json{{"ok", true}});
}

// ---- folders, contacts, digest, jobs ------------------------------------------

void _folders(http::Request& req, http::Response& res) {
  auto f = http::Fields::query(req);
  long long account = f.req_int("account_id");
  f.check();
  // Not found passes through unchanged, so an unknown account is not reported as a server problem.
  // Other failures become upstream errors with a common opening text.
  try {
    res.set_json(Json{{"folders", store::get_list(account, false)}});
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::not_found) throw;
    // The message may carry bytes from a mail server, and nlohmann throws when it serialises
    // invalid UTF-8, so the text is repaired before it enters the answer.
    throw Error(ErrorKind::upstream_failure, "获取文件夹失败：" + text::to_valid_utf8(e.what()));
  } catch (const std::exception& e) {
    throw Error(ErrorKind::upstream_failure, "获取文件夹失败：" + text::to_valid_utf8(e.what()));
  }
}

void _sync(http::Request& req, http::Response& res) {
  // The parameters of this POST are read from the query string, and its row lists them as query
  // parameters; both have to agree.
  auto f = http::Fields::query(req);
  long long account = f.req_int("account_id");
  // An absent name means INBOX, while a name given as an empty string breaks the minimum length
  // and is reported by f.check().
  std::string name = f.str_or("name", "INBOX", {.min_length = 1});
  bool wait = f.bool_or("wait", false);
  f.check();
  // Settles an unknown account here, before either kind of sync is begun with it.
  if (!db::get_conn().scalar("SELECT 1 FROM accounts WHERE id = ?", {account})) {
    throw Error(ErrorKind::not_found, "账号不存在");
  }
  // With wait the request lasts until the sync is done and returns its result. Without it the sync
  // is only started, and the answer describes that start.
  res.set_json(wait ? sync::sync_account(account, {name}) : sync::start_sync(account, {name}));
}

void _contacts(http::Request& req, http::Response& res) {
  auto f = http::Fields::query(req);
  contacts::ContactListQuery q;
  q.q = f.str_or("q", "");
  q.limit = static_cast<int>(f.int_or("limit", 50));
  f.check();
  res.set_json(contact_list_json(q));
}

void _digest(http::Request&, http::Response& res) {
  // Compared with the JSON value true, so an unset value, null or the string "true" all count as
  // switched off.
  Json page = ai::digest_page(db::read_setting("agent_brief_enabled") == Json(true));
  page["brief_running"] = ai::brief_running();
  res.set_json(page);
}

void _job(http::Request& req, http::Response& res) {
  auto job = jobs::get_job(http::path_int(req, "job_id"));
  if (!job) throw Error(ErrorKind::not_found, "任务不存在");
  res.set_json(*job);
}

// ---- agent --------------------------------------------------------------------

// The collected answer of a run: the first error message as a 400, else the
// text, the approvals waiting for a decision and the other events.
Json _shaped(const Json& events) {
  // Builds the answer from the "text" events in order. Events of text "A", a tool event and text
  // "B" give the answer "AB" with the tool event under events. The text_delta pieces are dropped,
  // as they would otherwise need handling next to the full texts.
  Json answer_events = Json::array(), approvals = Json::array();
  std::string text;
  for (const auto& ev : events) {
    const std::string type = ev.value("type", "");
    if (type == "text_delta") continue;
    if (type == "error") {
      std::string error = ev.contains("error") && ev["error"].is_string() ? ev["error"].get<std::string>() : "";
      // Discards what was gathered so far and makes the whole request fail. An error event without
      // a readable message does not throw and is kept among the other events.
      if (!error.empty()) throw Error(ErrorKind::invalid_input, error);
    }
    if (type == "text") {
      if (ev.contains("text") && ev["text"].is_string()) text += ev["text"].get<std::string>();
    } else if (type == "approval_required") {
      // A script needs action_id for the decide route and run_id for the resume route. Missing
      // fields are sent as null and meta as an empty object, so the keys are present in each
      // approval.
      approvals.push_back(Json{{"action_id", ev.value("action_id", Json(nullptr))},
                               {"tool", ev.value("tool", Json(nullptr))},
                               {"args", ev.value("args", Json(nullptr))},
                               {"reason", ev.value("reason", Json(nullptr))},
                               {"run_id", ev.value("run_id", Json(nullptr))},
                               {"meta", ev.contains("meta") && ev["meta"].is_object() ? ev["meta"] : Json::object()}});
    } else {
      answer_events.push_back(ev);
    }
  }
  return Json{{"answer", text}, {"approvals", approvals}, {"events", answer_events}};
}

// Runs `source` collecting its events; a missing AI configuration is a 400
// with its message, any other failure a 502 with `failure` in front.
Json _collect(const std::function<void(const agent::EventSink&)>& source, const char* failure) {
  // Holds the events of the whole run in memory and returns once the source is done. If the source
  // throws, the events collected so far are lost.
  Json events = Json::array();
  try {
    source([&](const Json& ev) {
      events.push_back(ev);
      return true;
    });
  } catch (const ai::AINotConfigured& e) {
    // Stands ahead of the general handler so that a missing configuration keeps its own error kind
    // and is not reported as an upstream failure.
    throw Error(ErrorKind::not_configured, e.what());
  } catch (const std::exception& e) {
    // The text is made valid UTF-8 first and then shortened to at most 300, by a function that
    // respects character boundaries, so the message can still be serialised.
    throw Error(ErrorKind::upstream_failure, failure + text::utf8_prefix(text::to_valid_utf8(e.what()), 300));
  }
  return events;
}

// The key of the request; the access check has let it in already.
extapi::ActiveKey _key(const http::Request& req) {
  auto key = extapi::find_active_key(presented_api_key(req, false));
  // The key is looked up a second time here, and it may have been revoked since the access check,
  // so an empty result has to be handled.
  if (!key) throw Error(ErrorKind::forbidden, "API Key 无效或已吊销");
  return *key;
}

void _agent_chat(http::Request& req, http::Response& res) {
  agent::RunRequest run = read_run_request(req);
  // Origin and key id are set after the body has been read, so they come from the request's key
  // and not from its content. _agent_resume relies on them to tell whose run it is.
  run.origin = "api";
  run.api_key_id = _key(req).id;
  // Checked before open_session_turn, so a wrong mode leaves no turn behind in the session.
  if (run.mode != "approval" && run.mode != "auto") throw Error(ErrorKind::invalid_input, "mode 需为 approval/auto");
  open_session_turn(run);
  Json events = _collect([&](const agent::EventSink& sink) { agent::run_stream(run, sink); }, "Agent 执行失败：");
  // Stored before _shaped, which throws on an error event: a run that ended with such an event is
  // kept in the conversation even though the script receives an error. If _collect itself throws,
  // nothing is stored here.
  store_run_conversation(run.session_id, run.profile_id, events);
  res.set_json(_shaped(events));
}

void _agent_resume(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  long long run_id = f.req_int("run_id");
  auto answer = f.opt_str("answer");
  f.check();
  // A key continues only its own runs; the user's runs are continued in Velmo.
  auto run = db::get_conn().one("SELECT origin, api_key_id FROM agent_runs WHERE id = ?", {run_id});
  // Both conditions must hold: the run came through the API, and it was started by this very key.
  // Key 3 is refused on a run of key 5. A run id without a row passes this test and is left to
  // resume_stream.
  if (run && (run->text("origin") != "api" || run->opt_integer("api_key_id") != std::optional(_key(req).id)))
    throw Error(ErrorKind::forbidden, "该 Key 只能续跑它自己发起的运行");
  Json events = _collect([&](const agent::EventSink& sink) { agent::resume_stream(run_id, answer, sink); },
                         "Agent 续跑失败：");
  // The request names only the run, so its session is looked up from the run id, and no AI profile
  // is passed.
  store_run_conversation(run_session(run_id), std::nullopt, events);
  res.set_json(_shaped(events));
}

void _agent_stream(http::Request& req, http::Response& res) {
  agent::RunRequest run = read_run_request(req);
  run.origin = "api";
  run.api_key_id = _key(req).id;
  // Writes its events to the response as a stream, so neither _collect nor _shaped takes part: the
  // script sees the single events, including those the collected answer drops.
  stream_new_run(run, res);
}

void _agent_decide(http::Request& req, http::Response& res) {
  long long id = http::path_int(req, "action_id");
  auto f = http::Fields::body(req);
  std::string decision = f.req_str("decision");
  auto args = f.opt_object("args");
  f.check();
  if (decision != "approve" && decision != "reject") throw Error(ErrorKind::invalid_input, "decision 需为 approve/reject");
  extapi::ActiveKey key = _key(req);
  // Without args in the body a JSON null is passed, as opposed to an empty object, which would be
  // a replacement. The key's id and scopes go along, so the decision is made on behalf of this
  // key.
  Json out = agent::execute_action(id, decision, args ? *args : Json(nullptr), agent::Decider{true, key.id, key.scopes});
  // A refusal arrives as a normal result with refused set and is turned into a forbidden error
  // here. Other results are returned as they are.
  if (out.value("refused", false)) throw Error(ErrorKind::forbidden, out.value("error", std::string()));
  res.set_json(out);
}

// Shared by the collected and the streaming run, which both parse their body with
// read_run_request, so the two descriptions stay equal.
const std::vector<ParamDoc>& _run_body() {
  static const std::vector<ParamDoc> params = {
      {"question", "body", "string", true, "要 Agent 回答或完成的事"},
      {"history", "body", "object[]", false, "此前的对话（role、content），无会话时使用"},
      {"account_ids", "body", "integer[]", false, "限定的账号；空为全部账号", "[]"},
      {"mode", "body", "string", false, "approval（写操作待批准）或 auto", "\"approval\""},
      {"session_id", "body", "integer", false, "保存到的会话"},
      {"profile_id", "body", "string", false, "使用的 AI 配置"},
  };
  return params;
}

}  // namespace

void register_ext_routes(http::Router& r, const ApiContext&) {
  r.get(_p("/health"), [](http::Request&, http::Response& res) {
    res.set_json(Json{{"ok", true}, {"version", config::app_version()}});
  }, _row(Scope::none, "服务是否在线及其版本（无需 Key，不记录）"));

  r.get(_p("/accounts"), _accounts, _row(Scope::read, "邮箱账号及同步状态", {}, "list_accounts"));
  r.get(_p("/emails"), _emails, _row(Scope::read, "邮件列表与搜索（最新在前，每页最多 200）", _list_params(), "search_emails"));
  r.get(_p("/threads"), _threads,
        _row(Scope::read, "会话列表：与邮件列表相同的筛选与搜索，每个会话一行（其最新邮件、参与者、封数、view_ids）",
             _list_params(), "list_threads"));
  r.get(_p("/threads/{thread_id}"), _thread,
        _row(Scope::read, "一个会话的全部邮件（最早在前，跨文件夹，含已发送）", {}, "read_thread"));
  // Keep this ahead of /emails/{email_id}, whose pattern also fits this path with "recent" in the
  // place of the id.
  r.get(_p("/emails/recent"), _recent,
        _row(Scope::read, "自某 id 之后新存入的邮件（升序），用 latest_id 继续轮询",
             {{"since_id", "query", "integer", false, "上次答复的 latest_id", "0"},
              {"account_id", "query", "integer", false, "只看此账号"},
              {"limit", "query", "integer", false, "条数（1–200）", "50"}},
             "recent_emails"));
  r.get(_p("/emails/{email_id}"), _email, _row(Scope::read, "一封邮件的内容（正文已清洗）", {}, "read_email"));
  // This row has no tool name, so its operation id is derived from the path:
  // get_emails__email_id__attachments__attachment_id.
  r.get(_p("/emails/{email_id}/attachments/{attachment_id}"), _attachment,
        _row(Scope::read, "下载邮件的一个附件"));
  r.post(_p("/emails/actions"), _actions,
         _row(Scope::write, "批量操作：标记已读/星标，或移动、归档、删除（返回 job_id）",
              {{"ids", "body", "integer[]", true, "邮件 id"},
               {"action", "body", "string", true, "read/unread/star/unstar/archive/delete/move 等"},
               {"folder", "body", "string", false, "move 的目标文件夹"}}));

  r.get(_p("/drafts"), _drafts,
        _row(Scope::read, "某状态的草稿",
             {{"status", "query", "string", false, "editing/pending_review/scheduled/sent/discarded",
               "\"pending_review\""}},
             "list_drafts"));
  r.get(_p("/drafts/{draft_id}"), _draft, _row(Scope::read, "一份草稿", {}, "get_draft"));
  r.del(_p("/drafts/{draft_id}"), _delete_draft, _row(Scope::write, "删除草稿（仅 editing/discarded）"));
  r.post(_p("/drafts"), _new_draft,
         _row(Scope::write, "新建草稿（正文三选一）",
              _with_body({{"account_id", "body", "integer", true, "发件账号"},
                          {"to", "body", "string", false, "收件人，逗号分隔"},
                          {"cc", "body", "string", false, "抄送"},
                          {"bcc", "body", "string", false, "密送"},
                          {"subject", "body", "string", false, "主题", "\"\""}}),
              "create_draft"));
  r.post(_p("/drafts/reply"), _reply_draft,
         _row(Scope::write, "回复某封邮件的草稿（引用原文）",
              _with_body({{"email_id", "body", "integer", true, "被回复的邮件"},
                          {"reply_all", "body", "boolean", false, "回复全部", "false"},
                          {"cc", "body", "string", false, "额外抄送"},
                          {"bcc", "body", "string", false, "额外密送"}}),
              "create_reply_draft"));
  r.post(_p("/drafts/forward"), _forward_draft,
         _row(Scope::write, "转发某封邮件的草稿",
              _with_body({{"email_id", "body", "integer", true, "被转发的邮件"},
                          {"to", "body", "string", false, "收件人"},
                          {"include_attachments", "body", "boolean", false, "带上原附件", "false"},
                          {"cc", "body", "string", false, "抄送"},
                          {"bcc", "body", "string", false, "密送"}}),
              "create_forward_draft"));
  // The subject has no default here, unlike in the row for new drafts, because leaving it out
  // means "unchanged" and not "empty".
  r.patch(_p("/drafts/{draft_id}"), _update_draft,
          _row(Scope::write, "修改草稿（仅 editing/pending_review；给出的字段才改，正文三选一）",
               _with_body({{"to", "body", "string", false, "收件人，逗号分隔"},
                           {"cc", "body", "string", false, "抄送"},
                           {"bcc", "body", "string", false, "密送"},
                           {"subject", "body", "string", false, "主题"}}),
               "update_draft"));
  // Needs the send scope, as the approve route does. A key with only the write scope can prepare
  // drafts but cannot release them.
  r.post(_p("/drafts/{draft_id}/schedule"), _schedule,
         _row(Scope::send, "定时发送草稿（send_at 为 ISO 8601 时间，带时区偏移）",
              {{"send_at", "body", "string", true, "发送时间，如 2026-12-20T09:00:00+08:00"}}, "schedule_draft"));
  // The type file[] is what makes the published description announce a multipart body for this
  // route.
  r.post(_p("/drafts/{draft_id}/attachments"), _upload,
         _row(Scope::write, "给草稿上传附件（multipart 字段 files）",
              {{"files", "body", "file[]", true, "一个或多个文件"}}));
  r.post(_p("/drafts/{draft_id}/approve"), _approve,
         _row(Scope::send, "发送草稿（走正常发送流程）", {}, "send_draft"));

  r.get(_p("/folders"), _folders,
        _row(Scope::read, "账号的文件夹", {{"account_id", "query", "integer", true, "账号"}}, "list_folders"));
  r.post(_p("/folders/sync"), _sync,
         _row(Scope::write, "同步一个文件夹；wait=true 时等同步完成再答复",
              {{"account_id", "query", "integer", true, "账号"},
               {"name", "query", "string", false, "文件夹", "\"INBOX\""},
               {"wait", "query", "boolean", false, "等待同步结束", "false"}}));
  r.get(_p("/contacts"), _contacts,
        _row(Scope::read, "联系人",
             {{"q", "query", "string", false, "地址或名字包含", "\"\""},
              {"limit", "query", "integer", false, "条数", "50"}},
             "list_contacts"));
  r.get(_p("/digest"), _digest, _row(Scope::read, "每日摘要"));
  r.get(_p("/jobs/{job_id}"), _job, _row(Scope::read, "后台任务的进度与结果"));

  r.post(_p("/agent/chat"), _agent_chat,
         _row(Scope::agent, "让 Agent 完成一件事并收齐结果（写操作在 approval 模式下待批准）", _run_body(),
              "agent_chat"));
  r.post(_p("/agent/resume"), _agent_resume,
         _row(Scope::agent, "在决定待批准操作后继续一次运行",
              {{"run_id", "body", "integer", true, "运行 id"}, {"answer", "body", "string", false, "对提问的回答"}}));
  r.post(_p("/agent/chat/stream"), _agent_stream,
         _row(Scope::agent, "Agent 运行的事件流（text/event-stream）", _run_body()));
  // The action_id comes from the approvals of a collected run. Deciding an action does not
  // continue the run; that takes a further call to /agent/resume.
  r.post(_p("/agent/actions/{action_id}/decide"), _agent_decide,
         _row(Scope::agent, "批准或拒绝一个待批准操作",
              {{"decision", "body", "string", true, "approve 或 reject"},
               {"args", "body", "object", false, "替换的参数"}}));
}

}  // namespace velmo::api
