// Building outgoing messages with GMime; the layout is described in smtp.hpp.
#include <gmime/gmime.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <tuple>

#include "mail/gmime_ptr.hpp"
#include "mail/mime_types.hpp"
#include "mail/smtp.hpp"
#include "security/cipher.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

struct FormatOptionsFree {
  void operator()(GMimeFormatOptions* p) const { g_mime_format_options_free(p); }
};

struct DateTimeUnref {
  void operator()(GDateTime* p) const { g_date_time_unref(p); }
};

std::string _join(const std::vector<std::string>& items) { return text::join(items, ", "); }

// Adds the parsed addresses of `items` to the message's list of that kind.
void _add_addresses(GMimeMessage* msg, GMimeAddressType type, const std::vector<std::string>& items) {
  if (items.empty()) return;
  std::string joined = text::to_valid_utf8(_join(items));
  GPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, joined.c_str()));
  InternetAddressList* dest = g_mime_message_get_addresses(msg, type);
  if (parsed && internet_address_list_length(parsed.get()) > 0) {
    internet_address_list_append(dest, parsed.get());
  } else {
    // Not an address GMime understands: keep it as written, the server decides.
    GPtr<InternetAddress> mailbox(internet_address_mailbox_new(nullptr, joined.c_str()));
    internet_address_list_add(dest, mailbox.get());
  }
}

void _collect(InternetAddressList* list, std::vector<std::string>& out, int depth = 0) {
  int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      std::string addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (!addr.empty() && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(a) && depth < 4) {
      _collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out, depth + 1);
    }
  }
}

std::string _hex(std::string_view bytes) {
  static const char* D = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(D[c >> 4]);
    out.push_back(D[c & 15]);
  }
  return out;
}

GMimeObject* _text_part(const char* subtype, const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  std::string valid = text::to_valid_utf8(text);
  g_mime_text_part_set_text(part, valid.c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  return GMIME_OBJECT(part);
}

// The part reads the file when the message is written, so its bytes are never
// held in memory apart from the encoded message.
GMimeObject* _attachment(const std::string& path, const std::string& shown_name) {
  // The last segment of the path; backslashes count as separators too.
  const std::string& source = shown_name.empty() ? path : shown_name;
  const size_t cut = source.find_last_of("/\\");
  std::string name = source.substr(cut == std::string::npos ? 0 : cut + 1);
  if (name.empty()) name = path.substr(path.find_last_of("/\\") + 1);
  GError* error = nullptr;
  GPtr<GMimeStream> stream(g_mime_stream_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0, &error));
  if (error) g_error_free(error);
  if (!stream) throw std::runtime_error("无法读取附件：" + text::to_valid_utf8(name));
  std::string type = guess_mime_type(name);
  auto slash = type.find('/');
  GMimePart* part = g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str());
  GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  // Base64 whatever the type: a text encoding would let the line ends of a
  // text file be rewritten to CRLF on the way (and a PDF counts as text when
  // it happens to be mostly ASCII), so the recipient would not get the file
  // that was attached. Base64 carries every byte as it is.
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_part_set_filename(part, text::to_valid_utf8(name).c_str());
  return GMIME_OBJECT(part);
}

// The message as written, Bcc header included. Written twice: first only
// counted, then straight into a string of exactly that size, so a message with
// a large attachment is held once instead of in a growing buffer plus a copy.
std::string _write(GMimeMessage* msg) {
  std::unique_ptr<GMimeFormatOptions, FormatOptionsFree> fo(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(fo.get(), GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> counter(g_mime_stream_null_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(msg), fo.get(), counter.get()) < 0) {
    throw std::runtime_error("无法生成邮件");
  }
  const size_t size = GMIME_STREAM_NULL(counter.get())->written;
  // One byte more: the memory stream ends what it holds with a NUL.
  std::string out(size + 1, '\0');
  FILE* file = ::fmemopen(out.data(), out.size(), "w");
  if (!file) throw std::runtime_error("无法生成邮件");
  // The count a write returns is of the bytes before the line-end filter; the
  // stream's position tells what really arrived.
  bool complete = false;
  {
    GPtr<GMimeStream> stream(g_mime_stream_file_new(file));  // closes `file`
    complete = g_mime_object_write_to_stream(GMIME_OBJECT(msg), fo.get(), stream.get()) >= 0 &&
               g_mime_stream_flush(stream.get()) == 0 && g_mime_stream_tell(stream.get()) == static_cast<gint64>(size);
  }
  if (!complete) throw std::runtime_error("无法生成邮件");
  out.resize(size);
  return out;
}

// Where the Bcc header (with its folded lines) sits in the written message.
std::pair<size_t, size_t> _bcc_span(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  size_t at = 0;
  for (;;) {
    if (raw.compare(at, 4, "Bcc:") == 0) break;
    at = raw.find("\r\n", at);
    if (at == std::string::npos || at >= head_end) return {0, 0};
    at += 2;
  }
  size_t end = at;
  do {
    end = raw.find("\r\n", end) + 2;
  } while (end < raw.size() && (raw[end] == ' ' || raw[end] == '\t'));
  return {at, end - at};
}

}  // namespace

SentMessage build_message(const std::string& from_address, const OutgoingMail& mail,
                          std::chrono::system_clock::time_point now) {
  if (mail.to.empty() && !mail.draft) throw ArgumentError("收件人不能为空");
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeMessage* msg = message.get();
  GMimeObject* obj = GMIME_OBJECT(msg);

  // Header order: From, To, Cc, Bcc, Subject, Date, Message-ID, In-Reply-To, References.
  if (mail.from_name.empty()) {
    _add_addresses(msg, GMIME_ADDRESS_TYPE_FROM, {from_address});
  } else {
    // Built as a mailbox, not parsed from text: GMime then quotes a name with
    // commas or quotes and encodes one that is not ASCII.
    const std::string name = text::to_valid_utf8(mail.from_name);
    const std::string address = text::to_valid_utf8(from_address);
    GPtr<InternetAddress> from(internet_address_mailbox_new(name.c_str(), address.c_str()));
    internet_address_list_add(g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_FROM), from.get());
  }
  _add_addresses(msg, GMIME_ADDRESS_TYPE_TO, mail.to);
  _add_addresses(msg, GMIME_ADDRESS_TYPE_CC, mail.cc);
  _add_addresses(msg, GMIME_ADDRESS_TYPE_BCC, mail.bcc);
  g_mime_message_set_subject(msg, text::to_valid_utf8(mail.subject).c_str(), "utf-8");
  std::unique_ptr<GDateTime, DateTimeUnref> date(
      g_date_time_new_from_unix_local(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  g_mime_message_set_date(msg, date.get());
  auto at = from_address.rfind('@');
  std::string domain = at == std::string::npos ? "" : from_address.substr(at + 1);
  if (domain.empty() || domain.find_first_of("<> \t\r\n") != std::string::npos) domain = "localhost";
  std::string id = _hex(security::random_bytes(12)) + "@" + text::to_valid_utf8(domain);
  g_mime_message_set_message_id(msg, id.c_str());
  if (mail.in_reply_to && !text::trim(*mail.in_reply_to).empty()) {
    std::string ref(text::trim(*mail.in_reply_to));
    if (!ref.starts_with("<")) ref = "<" + ref + ">";
    ref = text::to_valid_utf8(ref);
    g_mime_object_set_header(obj, "In-Reply-To", ref.c_str(), nullptr);
    g_mime_object_set_header(obj, "References", ref.c_str(), nullptr);
  }

  GMimeObject* body = _text_part("plain", mail.body_text);
  if (mail.body_html) {
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    GPtr<GMimeObject> plain(body);
    GPtr<GMimeObject> html(_text_part("html", *mail.body_html));
    g_mime_multipart_add(alt, plain.get());
    g_mime_multipart_add(alt, html.get());
    body = GMIME_OBJECT(alt);
  }
  GPtr<GMimeObject> root(body);
  if (!mail.attachment_paths.empty()) {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), root.get());
    for (size_t i = 0; i < mail.attachment_paths.size(); ++i) {
      const std::string shown = i < mail.attachment_names.size() ? mail.attachment_names[i] : "";
      GPtr<GMimeObject> part(_attachment(mail.attachment_paths[i], shown));
      g_mime_multipart_add(mixed.get(), part.get());
    }
    root.reset(GMIME_OBJECT(mixed.release()));
  }
  g_mime_message_set_mime_part(msg, root.get());
  g_mime_object_encode(obj, GMIME_ENCODING_CONSTRAINT_7BIT);

  SentMessage out;
  out.raw = _write(msg);
  std::tie(out.bcc_at, out.bcc_length) = _bcc_span(out.raw);
  out.message_id = "<" + id + ">";
  for (auto type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC}) {
    _collect(g_mime_message_get_addresses(msg, type), out.envelope_recipients);
  }
  return out;
}

std::string SentMessage::wire() const {
  return raw.substr(0, bcc_at) + raw.substr(bcc_at + bcc_length);
}

}  // namespace velmo::mail
