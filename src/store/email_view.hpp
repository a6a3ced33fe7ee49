// Reading one stored message for display, and its attachment files.
//
// The HTML body is always shown sanitised (html/mail_html.hpp): remote
// images stay blocked unless the reader asks for them, the setting
// `allow_remote_images` is on, or the sender is on the image-trust list
// (contacts/sender_lists.hpp); inline cid: images are embedded from the
// attachment files.
//
// Attachments are served from the service's own origin, where an HTML or SVG
// file shown in the browser would run with the user's full access to the local
// API. Every download therefore carries ATTACHMENT_CSP: the document gets a
// unique origin and no script, form, plugin or fetch may run from it, while
// text, styles and data: images still display.
//
// Stateless; any thread.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::store {

inline constexpr const char* ATTACHMENT_CSP =
    "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";

// The message: its summary, `recipients`, `cc`, `body_text`, `body_html` (the
// sanitised HTML, or null without an HTML body), `remote_blocked`,
// `remote_img_count` and `attachments` (`id`, `filename`, `mime`, `size`,
// `download_url`). Reading does not mark the message read. Throws
// EmailError (not found) when there is no such message.
Json get_email(long long email_id, bool images);

struct AttachmentDownload {
  std::filesystem::path path;
  std::string media_type;           // lower case; "application/octet-stream" when unknown
  std::string content_disposition;  // "inline" or "attachment" with the file name (RFC 6266)
};

// What to send for an attachment: "inline" only when asked for and the type is
// an image other than SVG, PDF or text; "attachment" otherwise. Throws
// EmailError (not found) when the row or its file is missing.
AttachmentDownload attachment_download(long long attachment_id, bool inline_requested);

// A Content-Disposition value carrying `filename` (RFC 6266): an ASCII
// fallback and, when the name is not plain ASCII, its UTF-8 form (RFC 8187).
std::string content_disposition(std::string_view kind, std::string_view filename);

}  // namespace velmo::store
