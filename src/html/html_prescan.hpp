// The first pass over untrusted HTML, before it reaches the HTML5 parser.
// Internal to the mail HTML module (mail_html.hpp is its public face).
//
// The parser (gumbo) is correct but its cost grows with the square of the nesting
// depth: every block start tag walks the stack of open elements, so 100 KB of
// nested <div>s takes seconds. This pass tokenizes the input the way an HTML5
// tokenizer does and hands the parser a normalised token stream whose nesting it
// has already bounded:
//   - line breaks are normalised (CR LF and CR become LF), as the parser does;
//   - comments, doctypes, processing instructions and CDATA in HTML are dropped;
//   - the text of <style> elements is taken out (incoming mail gets it back as
//     one scrubbed block), <script> goes with its content, and the elements
//     whose content is not markup (title, textarea, xmp, iframe, noembed,
//     noframes, plaintext) leave their content as plain text;
//   - <svg> and <math> tags are dropped so nothing is parsed as foreign content,
//     and so are html, head, body, frameset, frame, noscript and isindex tags;
//   - every other tag is re-emitted in a canonical form (lower-case names,
//     double-quoted values) and through TagBalancer, which keeps the stream well
//     nested and caps its depth (see html_balance.hpp);
//   - a '<' that does not start a tag is written as "&lt;", so the parser sees
//     exactly the tags emitted here and no others.
// Past the bounds the input degrades: tags deeper than MAX_NESTING_DEPTH or past
// MAX_TAGS are dropped with their text kept, attributes past MAX_ATTRIBUTES on
// one tag are dropped, bytes past MAX_HTML_BYTES are cut.
// Pure function; any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::html {

inline constexpr size_t MAX_HTML_BYTES = size_t{32} << 20;
inline constexpr size_t MAX_NESTING_DEPTH = 512;
inline constexpr size_t MAX_TAGS = 500000;
inline constexpr size_t MAX_ATTRIBUTES = 64;  // per tag

struct Prescanned {
  std::string html;                 // the normalised markup, valid UTF-8
  std::vector<std::string> styles;  // text of every <style> element, in document order
  bool degraded = false;            // a bound was reached and something was dropped or cut
};

Prescanned prescan_html(std::string_view raw);

}  // namespace velmo::html
