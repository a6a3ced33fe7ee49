// Mail HTML processing: pure text-to-text functions used wherever mail HTML
// crosses a trust boundary or changes form.
//
//   incoming  sanitize_email_html — a received body made safe for display: an
//             allow-list of elements and attributes, remote images blocked with a
//             count (or shown, with tracking pixels hidden), inline cid: images
//             turned into data URLs, web links opening a new window;
//             count_remote_images — the remote images of a raw body, at sync time.
//   outgoing  sanitize_outgoing_html (the same allow-list, plus data: images),
//             decorate_outgoing_html (inline styles so the mail looks alike in any
//             client), wrap_email_body_html (the styled outer <div>).
//             Sending uses wrap(decorate(sanitize(editor html))), and
//             html_to_plain_text of that for the plain-text part.
//   Markdown  markdown_body_html and its wrapped and plain-text forms, with one
//             line-break rule everywhere: Enter starts a paragraph, a line ending
//             in two spaces is a line break inside it.
//
// Every function takes any bytes (invalid UTF-8 and NUL bytes included; empty
// input gives empty output), returns valid UTF-8, never throws for bad input, and
// bounds its time and memory: HTML is cut at 32 MiB and nesting deeper than 512
// elements is flattened before parsing. Displayed bodies are meant for a
// sandboxed frame in which scripts never run; the incoming cleaning relies on
// that for the <style> blocks it keeps.
// No state, no locks: any thread.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::html {

// The largest inline (cid:) image file embedded as a data URL.
inline constexpr size_t MAX_INLINE_IMAGE_BYTES = 2097152;

// Content id (without angle brackets) → attachment file and MIME type.
using CidMap = std::map<std::string, std::pair<std::filesystem::path, std::string>, std::less<>>;

// Cleans a received body for display. Returns the HTML and the number of remote
// images blocked (0 when `allow_remote_images`). Inline image files are read
// here, each at most MAX_INLINE_IMAGE_BYTES.
std::pair<std::string, int> sanitize_email_html(std::string_view raw, bool allow_remote_images,
                                                const CidMap& cid_map = {});
// Remote <img> references (http or https sources) in a raw body, by one scan.
int count_remote_images(std::string_view raw);

std::string sanitize_outgoing_html(std::string_view editor_html);
// Adds the inline styles of the house look to cleaned HTML. Not idempotent: run
// once per send or preview, on HTML that went through sanitize_outgoing_html.
std::string decorate_outgoing_html(std::string_view cleaned_html);
std::string wrap_email_body_html(std::string_view inner_html);

// Markdown to a bare HTML fragment (not cleaned: callers clean it where it
// reaches the editor).
std::string markdown_body_html(std::string_view text);
std::string markdown_to_email_html(std::string_view text);  // wrapped
std::string markdown_to_plain_text(std::string_view text);

std::string html_to_plain_text(std::string_view html);
// The plain-text part of outgoing mail: blocks separated by one blank line,
// line breaks kept, list items marked, quoted text prefixed "> ".
std::string html_to_mail_text(std::string_view html);

}  // namespace velmo::html
