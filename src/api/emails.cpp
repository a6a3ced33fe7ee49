// E-mail routes: the message list and search, conversations, one message, single and batch
// actions, the archive migration decision and attachment downloads.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "api/routers.hpp"
#include "http/validation.hpp"
#include "mailbox/archive_migration.hpp"
#include "mailbox/email_actions.hpp"
#include "mailbox/email_source.hpp"
#include "mailbox/list_unsubscribe.hpp"
#include "store/email_error.hpp"
#include "store/email_list.hpp"
#include "store/email_view.hpp"
#include "store/thread_list.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

// Connects the mail routes to the store, which reads lists, messages and attachments, and to the
// mailbox code, which acts on messages. The message list and the conversation list share one query
// parser, so a filter added there reaches both. Attachment downloads and raw messages go out as
// files with protective headers, while the other routes answer in JSON. Message details and the
// link route sign download addresses when the context offers a signer.
store::EmailListQuery _list_query(const http::Request& req) {
  auto f = http::Fields::query(req);
  store::EmailListQuery q;
  q.account_id = f.opt_int("account_id");
  q.folder = f.str_or("folder", "");
  q.q = f.str_or("q", "");
  // The optional flags have three states: a missing parameter stays empty and is not the same as
  // false. The archived flag below has only two and defaults to false.
  q.is_read = f.opt_bool("is_read");
  q.starred = f.opt_bool("starred");
  q.has_attachments = f.opt_bool("has_attachments");
  q.category = f.str_or("category", "");
  q.sender = f.str_or("sender", "");
  q.recipient = f.str_or("recipient", "");
  q.after = f.str_or("after", "");
  q.before = f.str_or("before", "");
  q.archived = f.bool_or("archived", false);
  // Only the exact word "relevance" switches the order; other values leave the flag false without
  // an error.
  q.by_relevance = f.str_or("sort", "") == "relevance";
  q.limit = f.int_or("limit", store::LIST_LIMIT_DEFAULT);
  q.offset = f.int_or("offset", 0);
  f.check();
  return q;
}

void _download(http::Request& req, http::Response& res) {
  auto f = http::Fields::query(req);
  long long inline_flag = f.int_or("inline", 0);
  f.check();
  // Only inline=1 asks for inline display; 0, 2 or a missing parameter means a normal download.
  store::AttachmentDownload d = store::attachment_download(http::path_int(req, "attachment_id"), inline_flag == 1);
  // Streamed from disk in pieces: a large attachment never sits in memory whole.
  auto in = std::make_shared<std::ifstream>(d.path, std::ios::binary);
  // The file is tested before the response is filled in, so a file gone from disk still gets a
  // proper error instead of a broken stream.
  if (!*in) throw store::EmailError(ErrorKind::not_found, store::ATTACHMENT_NOT_FOUND);
  res.status = 200;
  res.content_type = d.media_type;
  // The lambda runs after this function has returned, so it shares ownership of the open file. A
  // shared pointer is used because std::function needs a copyable callable and a file stream
  // cannot be copied.
  res.stream = [in](http::StreamSink& sink) {
    std::vector<char> buffer(64 * 1024);
    // The last, short read sets the fail state although it delivered bytes, so gcount() decides
    // whether they are still sent. A file of 150000 bytes goes out as 65536, 65536 and 18928; the
    // next read yields 0 and ends the loop.
    while (in->read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in->gcount() > 0) {
      // A refused write ends the stream early, so no more of the file is read for a receiver that
      // has stopped taking data.
      if (!sink.write(std::string_view(buffer.data(), static_cast<size_t>(in->gcount())))) return;
    }
  };
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", d.content_disposition);
  res.set_header("Content-Security-Policy", store::ATTACHMENT_CSP);
}

}  // namespace

void register_emails_routes(http::Router& r, const ApiContext& ctx) {
  r.get("/api/emails", [](http::Request& req, http::Response& res) {
    res.set_json(store::list_emails(_list_query(req)));
  });

  // Conversations: the same list, one row per thread, and one thread's messages.
  r.get("/api/threads", [](http::Request& req, http::Response& res) {
    res.set_json(store::list_threads(_list_query(req)));
  });
  r.get("/api/threads/{thread_id}", [](http::Request& req, http::Response& res) {
    res.set_json(store::get_thread(http::path_int(req, "thread_id")));
  });

  r.get("/api/emails/archived_pending", [](http::Request&, http::Response& res) {
    res.set_json(mailbox::archived_pending());
  });

  r.post("/api/emails/archived_migrate", [](http::Request&, http::Response& res) {
    mailbox::MigrationStart started = mailbox::archived_migrate();
    res.set_json(Json{{"ok", true},
                      {"job_id", started.job_id ? Json(*started.job_id) : Json(nullptr)},
                      {"migrating", started.migrating}});
  });

  r.post("/api/emails/archived_dismiss", [](http::Request&, http::Response& res) {
    mailbox::archived_dismiss();
    res.set_json(Json{{"ok", true}});
  });

  r.post("/api/emails/batch-action", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    auto ids = f.opt_int_list("ids");
    if (!f.has("ids")) f.fail("ids", "Field required", "missing");
    std::string action = f.req_str("action");
    auto folder = f.opt_str("folder");
    f.check();
    mailbox::BatchOutcome done = mailbox::batch_action(ids.value_or(std::vector<long long>{}), action, folder);
    // A job id means the work continues as a job, so no counts are given. Without one the counts
    // are final, and a single failure makes ok false: updated 3 and failed 2 still reports both
    // numbers.
    if (done.job_id) return res.set_json(Json{{"ok", true}, {"job_id", *done.job_id}});
    res.set_json(Json{{"ok", done.failed == 0}, {"updated", done.updated}, {"failed", done.failed}});
  });

  // The context is captured by value because the handler is called long after the registration
  // function has returned.
  r.get("/api/emails/{email_id}", [ctx](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "email_id");
    auto f = http::Fields::query(req);
    bool images = f.bool_or("images", false);
    f.check();
    Json email = store::get_email(id, images);
    // A download opens in a new tab or an <img>, where no header can go along.
    if (ctx.sign_path && email.contains("attachments")) {
      for (auto& a : email["attachments"]) {
        std::string url = a.value("download_url", "");
        // The bare path is what gets signed, and the query is appended afterwards. Attachments
        // without an address are left as they are.
        if (!url.empty()) a["download_url"] = url + "?" + ctx.sign_path(url);
      }
    }
    res.set_json(email);
  });

  // The source as the server keeps it: shown as text (escaped by the page),
  // at most SOURCE_SHOWN bytes; or whole, as a file.
  r.get("/api/emails/{email_id}/source", [](http::Request& req, http::Response& res) {
    mailbox::EmailSource src = mailbox::email_source(http::path_int(req, "email_id"));
    constexpr size_t SOURCE_SHOWN = 2u << 20;
    // The comparison must come before the resize, which erases the evidence. Exactly 2097152 bytes
    // is still whole; one byte more is cut and reported as truncated.
    bool cut = src.raw.size() > SOURCE_SHOWN;
    if (cut) src.raw.resize(SOURCE_SHOWN);
    // Converted after the cut, which may fall inside a multi-byte character; the JSON library
    // rejects invalid UTF-8 when it writes text.
    res.set_json(Json{{"source", text::to_valid_utf8(src.raw)}, {"truncated", cut || src.truncated}});
  });
  r.get("/api/emails/{email_id}/raw", [](http::Request& req, http::Response& res) {
    mailbox::EmailSource src = mailbox::email_source(http::path_int(req, "email_id"));
    std::string name = text::utf8_prefix(std::string(text::trim(src.subject)), 80);
    for (char& c : name) {
      // The cast matters where char is signed: bytes of non-ASCII letters would be negative and
      // count as control characters. A subject "Re: a/b" becomes "Re_ a_b".
      if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    res.status = 200;
    res.content_type = "message/rfc822";
    res.body = std::move(src.raw);
    res.set_header("X-Content-Type-Options", "nosniff");
    // A blank subject is empty after trimming, so the file is then called message.eml.
    res.set_header("Content-Disposition", store::content_disposition("attachment", (name.empty() ? "message" : name) + ".eml"));
    res.set_header("Content-Security-Policy", store::ATTACHMENT_CSP);
  });
  // Leaving a mailing list, only when the user asks (one_click, mailto or open_url).
  r.post("/api/emails/{email_id}/unsubscribe", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "email_id");
    auto f = http::Fields::body(req);
    std::string method = f.req_str("method");
    f.check();
    res.set_json(mailbox::unsubscribe(id, method));
  });

  r.post("/api/emails/{email_id}/action", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "email_id");
    auto f = http::Fields::body(req);
    std::string action = f.req_str("action");
    auto folder = f.opt_str("folder");
    f.check();
    mailbox::email_action(id, action, folder);
    res.set_json(Json{{"ok", true}});
  });

  r.get("/api/attachments/{attachment_id}/download", _download);
  // A fresh signed address, for a download or preview opened after the one
  // in the message had expired.
  r.get("/api/attachments/{attachment_id}/link", [ctx](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "attachment_id");
    store::attachment_download(id, false);  // 404 for an attachment that is not there
    std::string url = "/api/attachments/" + std::to_string(id) + "/download";
    // The address carries a signature that expires, so a cached answer could hand out a dead link.
    res.set_header("Cache-Control", "no-store");
    res.set_json(Json{{"download_url", ctx.sign_path ? url + "?" + ctx.sign_path(url) : url}});
  });
}

}  // namespace velmo::api
