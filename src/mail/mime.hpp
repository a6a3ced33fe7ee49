// Incoming messages as the rest of the program sees them, parsed with GMime.
//
// Which parts are what:
// - text/plain and text/html parts that are not attachments are the bodies
//   (several of one kind are joined with a line break, as in multipart/mixed
//   mail with a footer part);
// - every other leaf part is an attachment: parts with "attachment"
//   disposition or a file name, inline images (their Content-ID lets the HTML
//   body refer to them as cid:), other media types, and attached messages
//   (message/rfc822, kept whole and not descended into);
// - multiparts are walked to a depth of MAX_MIME_DEPTH; deeper parts are ignored.
//
// Hostile mail is bounded: at most MAX_ATTACHMENTS attachments are kept (later
// parts are dropped, the bodies are still found), header texts are cut to
// MAX_HEADER_CHARS and address lists to MAX_ADDRESSES, so one crafted message
// cannot fill the disk with empty files or every list with a megabyte subject.
//
// Every text field is valid UTF-8. Subject, From, To and Cc are read leniently
// from their raw values (mail/header_decode.hpp: cut and unclosed encoded
// words, unlabelled 8-bit text guessed with the body's charset as a hint);
// body text follows its declared charset with the fallbacks of decode_text
// (mail/charset.hpp).
//
// Thread-safe: each call works on its own GMime objects (g_mime_init must have
// run before any thread).
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace velmo::mail {

inline constexpr int MAX_MIME_DEPTH = 50;
inline constexpr size_t MAX_ATTACHMENTS = 1000;
inline constexpr size_t MAX_HEADER_CHARS = 64 * 1024;
inline constexpr size_t MAX_ADDRESSES = 1000;
// References listed by one message. Real threads rarely list more than a few
// dozen; the cap keeps one crafted header from making threading a large join.
inline constexpr size_t MAX_REFERENCES = 100;
// Longest message id kept (RFC 5322 lines are at most 998 characters).
inline constexpr size_t MAX_MESSAGE_ID_CHARS = 998;

// The ids in angle brackets of a Message-ID, In-Reply-To or References value,
// without the brackets, in order; text outside brackets (comments, phrases
// old mailers wrote) is skipped. A value with no brackets at all gives its
// trimmed self, when that is one word.
std::vector<std::string> message_ids(std::string_view value);

struct ParsedAttachment {
  std::string filename;       // the part's file name, or "attachment-{index}"
  std::string content_type;   // "type/subtype", lower case
  std::string payload;        // decoded bytes
  std::optional<std::string> cid;  // Content-ID without angle brackets
};

struct ParsedMessage {
  long long uid = 0;
  std::string message_id;  // the first Message-ID header as written, or empty
  // The message it answers and its ancestors, as the ids between the angle
  // brackets: In-Reply-To's first id, and References' ids in order (its first
  // id and its last MAX_REFERENCES - 1 when it lists more).
  std::string in_reply_to;
  std::vector<std::string> references;
  std::string subject;
  std::string sender_name;   // display name, or the address when there is none
  std::string sender_email;
  std::vector<std::string> recipients;  // addresses of To
  std::vector<std::string> cc;          // addresses of Cc
  std::optional<timeutil::IsoDateTime> date;
  std::string body_text;
  std::string body_html;
  std::vector<ParsedAttachment> attachments;
  std::set<std::string> flags;  // IMAP flags, e.g. "\\Seen"
  // Sent through a mailing list or as bulk mail (List-Id, List-Unsubscribe or
  // List-Post header, or Precedence bulk, list or junk).
  bool list_mail = false;
  // List-Unsubscribe as written (its <uri> entries, RFC 2369), and whether
  // List-Unsubscribe-Post offers one-click unsubscription (RFC 8058).
  std::string list_unsubscribe;
  bool unsubscribe_one_click = false;
};

// Parses raw message bytes. Never throws for malformed mail: what cannot be
// read stays empty.
ParsedMessage parse_message(std::string_view raw);

// A message larger than Velmo keeps, parsed from its first bytes only: the
// header fields stay, the body becomes a note saying so (with the size the
// server gave) and the cut-off attachments are dropped.
void mark_oversized(ParsedMessage& m, uint64_t size_bytes);

}  // namespace velmo::mail
