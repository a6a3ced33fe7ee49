// MIME parsing with GMime into ParsedMessage; the part rules are in mime.hpp.
#include "mail/mime.hpp"

#include <cstdio>
#include <gmime/gmime.h>

#include <memory>

#include "mail/charset.hpp"
#include "mail/gmime_ptr.hpp"
#include "mail/header_decode.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Turns raw message bytes into a ParsedMessage: parse_message has GMime build the object tree,
// reads the threading and mailing-list headers, then lets Walker sort the leaf parts into bodies
// and attachments. The walk has to come before Subject, From, To and Cc, because the charset of a
// text body serves as the hint for decoding their unlabelled bytes. Those address headers are read
// from their raw values first, with GMime's own parsed lists as the fallback. The size caps run
// last, over the finished fields. mark_oversized works on a result that is already parsed and
// swaps its content for a note.
struct OptionsFree {
  void operator()(GMimeParserOptions* p) const { g_mime_parser_options_free(p); }
};

// Raw 8-bit header text: UTF-8 first, then the Chinese superset, then Latin-1.
const char* HEADER_FALLBACK_CHARSETS[] = {"utf-8", "gb18030", "iso-8859-1", nullptr};

// GMime getters return null for something absent; here that becomes an empty string, so callers
// test only for empty.
std::string _utf8(const char* s) { return s ? text::to_valid_utf8(s) : std::string(); }

// The transfer-decoded content of a leaf part.
std::string _part_bytes(GMimePart* part) {
  // Borrowed from the part, so it is not put in a GPtr; the stream below is owned and is.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  // Writing the wrapper undoes base64 or quoted-printable, so the stream receives the decoded
  // bytes. The charset is left alone; decode_text handles that for bodies.
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return mem_stream_bytes(stream.get());
}

// Lower case matters: Walker compares the result with "text/plain" and "text/html" exactly. A
// missing type, or one without a slash, becomes the generic binary type and so ends up as an
// attachment.
std::string _mime_type(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "application/octet-stream";
  std::unique_ptr<char, GFree> full(g_mime_content_type_get_mime_type(ct));
  std::string out = full ? text::lower_ascii(text::to_valid_utf8(full.get())) : "";
  return out.empty() || out.find('/') == std::string::npos ? "application/octet-stream" : out;
}

std::optional<std::string> _content_id(GMimeObject* obj) {
  const char* raw = g_mime_object_get_content_id(obj);
  if (!raw) return std::nullopt;
  std::string_view id = text::trim(raw);
  // Each bracket is removed on its own, so a half-bracketed id works too; the second trim handles
  // space inside them: "< img1@x >" gives "img1@x". An id with nothing left counts as absent, not
  // as an empty string.
  if (id.starts_with("<")) id.remove_prefix(1);
  if (id.ends_with(">")) id.remove_suffix(1);
  id = text::trim(id);
  if (id.empty()) return std::nullopt;
  return text::to_valid_utf8(id);
}

std::string _filename(GMimeObject* obj) {
  // An attached message is not a GMimePart, so its name is looked up by hand: the
  // Content-Disposition "filename" first, then the Content-Type "name".
  if (GMIME_IS_PART(obj)) return _utf8(g_mime_part_get_filename(GMIME_PART(obj)));
  const char* name = g_mime_object_get_content_disposition_parameter(obj, "filename");
  if (!name) name = g_mime_object_get_content_type_parameter(obj, "name");
  return _utf8(name);
}

// Applies to the name before quoting, so the escapes added by _display_mailbox come on top.
constexpr size_t MAX_ADDRESS_NAME_CHARS = 200;

// A mailbox as people read it: `Name <address>`, the name quoted (RFC 5322
// quoted-string) where it holds characters that would split or end it, or the
// bare address when there is no name. Lists keep the names so that a Sent
// row can say whom it went to and a search finds recipients by name.
std::string _display_mailbox(const std::string& name, const std::string& address) {
  if (name.empty() || name == address) return address;
  bool plain = name.find_first_of(",;<>\"()@:[]\\") == std::string::npos;
  if (plain) return name + " <" + address + ">";
  std::string quoted = "\"";
  // Going byte by byte is fine for UTF-8: a quote or backslash byte cannot occur inside a
  // multi-byte character.
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" <" + address + ">";
}

// Groups are flattened into their members, in order. The depth limit stops the recursion: a group
// nested at depth 4 is skipped, while mailboxes at that depth are still added.
void _add_mailbox(InternetAddress* addr, std::vector<std::string>& out, int depth = 0) {
  if (INTERNET_ADDRESS_IS_MAILBOX(addr)) {
    std::string a = _utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr)));
    std::string name(text::trim(_utf8(internet_address_get_name(addr))));
    // Folds left inside the name would break the entry over several lines; each control character
    // becomes one space.
    for (char& c : name) {
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    // A name long enough to be cut with the entry would take the address along.
    name = text::utf8_prefix(name, MAX_ADDRESS_NAME_CHARS);
    // An entry without an address is dropped even if it has a name.
    if (!a.empty()) out.push_back(_display_mailbox(name, a));
  } else if (INTERNET_ADDRESS_IS_GROUP(addr) && depth < 4) {
    InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(addr));
    int n = members ? internet_address_list_length(members) : 0;
    for (int i = 0; i < n; ++i) _add_mailbox(internet_address_list_get_address(members, i), out, depth + 1);
  }
}

std::vector<std::string> _addresses(InternetAddressList* list) {
  std::vector<std::string> out;
  int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) _add_mailbox(internet_address_list_get_address(list, i), out);
  return out;
}

// The first mailbox of From: display name and address.
void _sender(InternetAddressList* list, ParsedMessage& out) {
  int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* addr = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(addr)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(addr));
      // Only the first member of a group is considered. An empty group leaves `addr` as the group
      // itself, which the check below skips, and the search goes on with the next entry.
      if (members && internet_address_list_length(members) > 0) addr = internet_address_list_get_address(members, 0);
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(addr)) continue;
    out.sender_email = _utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr)));
    out.sender_name = std::string(text::trim(_utf8(internet_address_get_name(addr))));
    if (out.sender_name.empty()) out.sender_name = out.sender_email;
    return;
  }
}

// Empty parts add no line break, so bodies "a", "" and "b" give "a\nb".
void _append_body(std::string& body, std::string text) {
  if (text.empty()) return;
  if (!body.empty()) body += "\n";
  body += text;
}

void _cap_text(std::string& value) {
  // The test counts bytes: a value of up to 65536 bytes stays untouched.
  if (value.size() > MAX_HEADER_CHARS) value = text::utf8_prefix(value, MAX_HEADER_CHARS);
}

// Covers the fields that are not bounded elsewhere: in_reply_to, references and list_unsubscribe
// are already limited where parse_message fills them.
void _apply_header_caps(ParsedMessage& out) {
  for (std::string* field : {&out.message_id, &out.subject, &out.sender_name, &out.sender_email}) _cap_text(*field);
  for (auto* list : {&out.recipients, &out.cc}) {
    if (list->size() > MAX_ADDRESSES) list->resize(MAX_ADDRESSES);
    for (auto& address : *list) _cap_text(address);
  }
}

// Holds a reference to the message it fills, so that message must outlive it. Parts are visited in
// document order, which fixes the order of joined bodies and of attachments.
class Walker {
 public:
  explicit Walker(ParsedMessage& out) : out_(out) {}

  // The charset the first text body declares: the best hint for header bytes
  // that carry no label.
  const std::string& body_charset() const { return first_charset_; }

  void walk(GMimeObject* obj, int depth) {
    // The root has depth 0, so a part at depth 50 is still read and one at 51 is not. This also
    // bounds the recursion. A null object is a message without a body.
    if (!obj || depth > MAX_MIME_DEPTH) return;
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), depth + 1);
      return;
    }
    // Must be handled before the GMIME_IS_PART test, which an attached message fails and which
    // would drop it. The inner message is written out again as the payload; if there is none, the
    // attachment is kept with an empty payload.
    if (GMIME_IS_MESSAGE_PART(obj)) {
      std::string raw;
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))) {
        GPtr<GMimeStream> stream(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
        raw = mem_stream_bytes(stream.get());
      }
      _attach(obj, _mime_type(obj), std::move(raw));
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    std::string type = _mime_type(obj);
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
    bool attachment_disposition = disp && g_mime_content_disposition_is_attachment(disp);
    bool named = g_mime_part_get_filename(part) != nullptr;
    // A file name alone is enough to make text an attachment: a text/plain part named notes.txt is
    // one even without a disposition.
    bool text_body = (type == "text/plain" || type == "text/html") && !attachment_disposition && !named;
    std::string bytes = _part_bytes(part);
    if (text_body) {
      std::string charset = _utf8(g_mime_object_get_content_type_parameter(obj, "charset"));
      // Taken only while still empty, so a text body that declares no charset leaves the hint to
      // the next one.
      if (first_charset_.empty()) first_charset_ = charset;
      std::string text = decode_text(bytes, charset);
      _append_body(type == "text/plain" ? out_.body_text : out_.body_html, std::move(text));
      return;
    }
    _attach(obj, type, std::move(bytes));
  }

 private:
  void _attach(GMimeObject* obj, std::string type, std::string payload) {
    // Returns quietly instead of ending the walk, so text bodies after the last kept attachment
    // are still found.
    if (out_.attachments.size() >= MAX_ATTACHMENTS) return;
    ParsedAttachment a;
    a.filename = std::string(text::trim(_filename(obj)));
    // The number is the position among all attachments, named ones included: after a.pdf, an
    // unnamed part becomes "attachment-1".
    if (a.filename.empty()) a.filename = "attachment-" + std::to_string(out_.attachments.size());
    a.content_type = std::move(type);
    a.payload = std::move(payload);
    a.cid = _content_id(obj);
    out_.attachments.push_back(std::move(a));
  }

  ParsedMessage& out_;
  std::string first_charset_;
};

// The raw value of the first header `name` (folds and 8-bit bytes as sent).
std::optional<std::string> _raw_header(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
  if (!raw) return std::nullopt;
  return std::string(raw);
}

// An address header read from its repaired raw value, so that cut or unclosed
// encoded words and unlabelled 8-bit names come out whole.
GPtr<InternetAddressList> _address_header(GMimeObject* obj, const char* name, GMimeParserOptions* options,
                                          const std::string& body_charset) {
  auto raw = _raw_header(obj, name);
  // Null, here or from a failed parse, tells parse_message to use GMime's own list.
  if (!raw) return nullptr;
  std::string normalized = normalize_address_header(*raw, body_charset);
  return GPtr<InternetAddressList>(internet_address_list_parse(options, normalized.c_str()));
}

}  // namespace

std::vector<std::string> message_ids(std::string_view value) {
  std::vector<std::string> out;
  // Rejects an id that is empty, too long or has whitespace inside, without stopping the scan for
  // others.
  auto keep = [&](std::string_view id) {
    id = text::trim(id);
    if (id.empty() || id.size() > MAX_MESSAGE_ID_CHARS) return;
    if (id.find_first_of(" \t\r\n") != std::string_view::npos) return;
    out.emplace_back(id);
  };
  bool bracketed = false;
  for (size_t at = 0; at < value.size();) {
    size_t open = value.find('<', at);
    if (open == std::string_view::npos) break;
    size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    // Set even when `keep` rejects the id, so "<>" gives no ids rather than falling through to the
    // whole value below.
    bracketed = true;
    keep(value.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  if (!bracketed) keep(value);
  return out;
}

ParsedMessage parse_message(std::string_view raw) {
  ParsedMessage out;
  std::unique_ptr<GMimeParserOptions, OptionsFree> options(g_mime_parser_options_new());
  g_mime_parser_options_set_fallback_charsets(options.get(), HEADER_FALLBACK_CHARSETS);
  g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);

  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message) return out;
  GMimeMessage* msg = message.get();

  if (const char* id = g_mime_object_get_header(GMIME_OBJECT(msg), "Message-ID")) {
    // The angle brackets stay here, whereas in_reply_to and references hold ids without them; pass
    // this through message_ids before comparing.
    out.message_id = std::string(text::trim(text::to_valid_utf8(id)));
  }
  if (auto raw = _raw_header(GMIME_OBJECT(msg), "In-Reply-To")) {
    auto ids = message_ids(text::to_valid_utf8(*raw));
    if (!ids.empty()) out.in_reply_to = ids.front();
  }
  if (auto raw = _raw_header(GMIME_OBJECT(msg), "References")) {
    auto ids = message_ids(text::to_valid_utf8(*raw));
    // With 150 ids, indexes 1 to 50 are erased: the first and the last 99 remain, 100 in all. The
    // size check keeps the range valid.
    if (ids.size() > MAX_REFERENCES) ids.erase(ids.begin() + 1, ids.end() - static_cast<long>(MAX_REFERENCES - 1));
    out.references = std::move(ids);
  }
  if (auto raw = _raw_header(GMIME_OBJECT(msg), "List-Unsubscribe")) {
    out.list_unsubscribe = text::utf8_prefix(std::string(text::trim(text::to_valid_utf8(*raw))), 2048);
  }
  if (auto raw = _raw_header(GMIME_OBJECT(msg), "List-Unsubscribe-Post")) {
    // The whole value has to match, so "List-Unsubscribe=One-Click" counts and the same text with
    // anything added does not.
    out.unsubscribe_one_click = text::lower_ascii(text::trim(*raw)) == "list-unsubscribe=one-click";
  }
  for (const char* header : {"List-Id", "List-Unsubscribe", "List-Post"}) {
    if (g_mime_object_get_header(GMIME_OBJECT(msg), header)) out.list_mail = true;
  }
  if (const char* precedence = g_mime_object_get_header(GMIME_OBJECT(msg), "Precedence")) {
    const std::string p = text::lower_ascii(text::trim(precedence));
    if (p == "bulk" || p == "list" || p == "junk") out.list_mail = true;
  }
  Walker walker(out);
  walker.walk(g_mime_message_get_mime_part(msg), 0);
  // Refers to a string inside `walker`, which must stay alive until Cc is decoded.
  const std::string& hint = walker.body_charset();
  if (auto raw = _raw_header(GMIME_OBJECT(msg), "Subject")) out.subject = decode_header_text(*raw, hint);
  GMimeObject* obj = GMIME_OBJECT(msg);
  auto from = _address_header(obj, "From", options.get(), hint);
  _sender(from ? from.get() : g_mime_message_get_from(msg), out);
  auto to = _address_header(obj, "To", options.get(), hint);
  out.recipients = _addresses(to ? to.get() : g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_TO));
  auto cc = _address_header(obj, "Cc", options.get(), hint);
  out.cc = _addresses(cc ? cc.get() : g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_CC));
  if (GDateTime* date = g_mime_message_get_date(msg)) {
    timeutil::IsoDateTime d;
    d.utc = timeutil::SysSeconds(std::chrono::seconds(g_date_time_to_unix(date)));
    // GLib gives the offset in microseconds: +08:00 is 28,800,000,000, which becomes 28800
    // seconds. `utc` is the instant itself, with no offset applied.
    d.offset_seconds = static_cast<int>(g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND);
    d.has_offset = true;
    out.date = d;
  }
  _apply_header_caps(out);
  return out;
}

void mark_oversized(ParsedMessage& m, uint64_t size_bytes) {
  char size[32];
  // One decimal, in units of 1024 * 1024 bytes: 26,214,400 gives "25.0". Even the largest uint64_t
  // needs only 16 characters, well within the buffer.
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(size_bytes) / (1024.0 * 1024.0));
  m.body_text = std::string("此邮件过大（") + size +
                " MB），超出 Velmo 保存单封邮件的上限，只保存了邮件头。完整邮件仍在服务器上，可用其他客户端或网页邮箱查看。";
  // The HTML goes too, or the truncated original would remain beside the note.
  m.body_html.clear();
  m.attachments.clear();
}

}  // namespace velmo::mail
