// One message for display and attachment downloads.
#include "store/email_view.hpp"

#include <nlohmann/json.hpp>

#include "html/mail_html.hpp"
#include "contacts/sender_lists.hpp"
#include "db/setting_keys.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "mail/list_unsubscribe.hpp"
#include "store/email_error.hpp"
#include "store/email_list.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

bool _setting_on(std::string_view key) {
  // A JSON boolean counts as it is and a number counts as on unless it is 0. Null, a string such
  // as "true", an array or an object reads as off.
  Json v = db::read_setting(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

bool _attribute_char(unsigned char c) {
  // attr-char of RFC 8187: ALPHA / DIGIT / "!#$&+-.^_`|~"
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header-safe media type: lower case, printable ASCII only.
std::string _media_type(const std::string& stored) {
  // Trimming comes first, so a stray line end around the stored value is dropped. A control or
  // non-ASCII byte left inside discards the whole type, since the result is meant for a header
  // line.
  std::string type = text::lower_ascii(text::trim(stored));
  if (type.empty()) return "application/octet-stream";
  for (unsigned char c : type) {
    if (c < 0x20 || c > 0x7e) return "application/octet-stream";
  }
  return type;
}

bool _shown_inline(const std::string& media_type) {
  // Parameters are cut off before comparing: "text/plain; charset=utf-8" is judged as
  // "text/plain". Without a semicolon find gives npos and substr keeps the whole string. The
  // comparisons are in lower case, which _media_type has already ensured.
  std::string base(text::trim(std::string_view(media_type).substr(0, media_type.find(';'))));
  if (base.rfind("image/", 0) == 0) return base != "image/svg+xml";
  return base == "application/pdf" || base.rfind("text/", 0) == 0;
}

}  // namespace

Json get_email(long long email_id, bool images) {
  auto& conn = db::get_conn();
  auto row = conn.one(std::string("SELECT ") + SUMMARY_COLUMNS +
                          ", e.cc, e.body_text, e.body_html, e.remote_img_count, e.list_unsubscribe, e.unsubscribe_one_click "
                          "FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id = ?",
                      {email_id});
  // The inner join also gives no row when the message exists but its account row does not, so that
  // case is reported as not found too.
  if (!row) throw EmailError(ErrorKind::not_found, EMAIL_NOT_FOUND);

  html::CidMap cids;
  Json attachments = Json::array();
  for (const auto& a : conn.all("SELECT id, filename, mime, size, path, cid FROM attachments WHERE email_id = ? "
                                "ORDER BY id",
                                {email_id})) {
    long long id = a.integer("id");
    std::string cid = a.text("cid");
    // emplace keeps the first entry for a key, so when two attachments share a content id the one
    // with the lower row id is embedded. Attachments without a content id are still listed below,
    // just not offered to the HTML.
    if (!cid.empty()) cids.emplace(cid, std::make_pair(std::filesystem::path(a.text("path")), a.text("mime")));
    attachments.push_back(Json{{"id", id},
                               {"filename", a.text("filename")},
                               {"mime", a.text("mime")},
                               {"size", a.integer("size")},
                               {"download_url", "/api/attachments/" + std::to_string(id) + "/download"}});
  }

  Json out = email_summary(*row);
    out["cc"] = stored_address_list(row->text("cc"));
  out["body_text"] = row->text("body_text");
  std::string html = row->text("body_html");
  if (html.empty()) {
    out["body_html"] = nullptr;
    out["remote_blocked"] = 0;
  } else {
    // One of the three is enough, and they are tried from left to right: an explicit request for
    // images skips both the setting and the trust list lookup.
    bool allow = images || _setting_on("allow_remote_images") || contacts::is_image_trusted(row->text("sender_email"));
    auto [clean, blocked] = html::sanitize_email_html(html, allow, cids);
    out["body_html"] = std::move(clean);
    out["remote_blocked"] = blocked;
  }
  out["remote_img_count"] = row->integer("remote_img_count");
  out["attachments"] = std::move(attachments);
  // Which ways out of a mailing list the message offers; none is used until asked.
  out["unsubscribe"] = mail::unsubscribe_methods(
      mail::unsubscribe_ways(row->text("list_unsubscribe"), row->integer("unsubscribe_one_click") != 0));
  // An AI reply waiting for review: the reader links to it, so the answer
  // already written is not missed or written twice.
  auto waiting = conn.scalar("SELECT id FROM user_drafts WHERE in_reply_to = ? AND status = 'pending_review' "
                             "ORDER BY id DESC LIMIT 1",
                             {email_id});
  out["pending_draft_id"] = waiting ? Json(*waiting) : Json(nullptr);
  return out;
}

// Builds the quoted fallback and the percent-encoded form in one pass over the bytes, and appends
// the second only if the first lost something. For "报告.pdf" the fallback is "__.pdf" and the
// encoded form "%E6%8A%A5%E5%91%8A.pdf".
std::string content_disposition(std::string_view kind, std::string_view filename) {
  // Must come before the loop, which tells characters apart by their UTF-8 lead bytes and labels
  // the encoded form as UTF-8.
  std::string name = text::to_valid_utf8(filename);
  std::string fallback;  // ASCII; each character it cannot carry becomes one "_"
  std::string encoded;
  bool plain = true;
  for (unsigned char c : name) {
    // The double quote and backslash are special inside a quoted string, so they count as
    // unprintable here: a"b.txt gets the fallback a_b.txt and the encoded form a%22b.txt.
    bool printable = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (printable) {
      fallback += static_cast<char>(c);
    } else {
      plain = false;
      if (c < 0x80 || c >= 0xc0) fallback += '_';  // not a UTF-8 continuation byte
    }
    if (_attribute_char(c)) {
      encoded += static_cast<char>(c);
    } else {
      static const char* HEX = "0123456789ABCDEF";
      encoded += '%';
      // High half of the byte first, then the low half: 0xE6 gives "E6". The byte has to be
      // unsigned, or values from 0x80 up would give a negative index.
      encoded += HEX[c >> 4];
      encoded += HEX[c & 15];
    }
  }
  std::string out = std::string(kind) + "; filename=\"" + fallback + "\"";
  if (!plain) out += "; filename*=UTF-8''" + encoded;
  return out;
}

AttachmentDownload attachment_download(long long attachment_id, bool inline_requested) {
  auto row = db::get_conn().one("SELECT filename, mime, path FROM attachments WHERE id = ?", {attachment_id});
  if (!row) throw EmailError(ErrorKind::not_found, ATTACHMENT_NOT_FOUND);
  std::filesystem::path path = row->text("path");
  std::error_code ec;
  // With the error_code overload a file system error does not throw; it makes the test false and
  // ends in the same not-found answer as a missing file.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    throw EmailError(ErrorKind::not_found, ATTACHMENT_NOT_FOUND);
  }
  AttachmentDownload d;
  d.path = std::move(path);
  d.media_type = _media_type(row->text("mime"));
  // Judged on the cleaned type that will be sent, not on the stored text, so the decision and the
  // header cannot disagree.
  bool shown = inline_requested && _shown_inline(d.media_type);
  d.content_disposition = content_disposition(shown ? "inline" : "attachment", row->text("filename"));
  return d;
}

}  // namespace velmo::store
