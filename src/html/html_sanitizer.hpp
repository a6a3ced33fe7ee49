// The allow-list sanitizer of mail HTML. Internal to the mail HTML module.
//
// The input is prescanned and parsed as an HTML5 fragment; the walk over the
// parse tree keeps only the allowed elements of the HTML namespace with their
// allowed attributes, unwraps every other element (its content stays), drops
// <script> and <style> with their content, and drops comments. URL attributes
// (href, src) survive only with an allowed scheme or no scheme at all. Every <a>
// gets rel="noopener noreferrer".
//
// The result is then written out and parsed once more, so that what the caller
// gets is the tree a browser builds from the markup (unwrapping can leave
// structures, such as text directly in a <table>, that a parser rearranges).
// Pure function; any thread.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "html/html_dom.hpp"

namespace velmo::html {

struct SanitizePolicy {
  bool allow_data_urls = false;  // outgoing mail: images pasted into the editor
};

struct Sanitized {
  std::unique_ptr<Node> root;       // the cleaned fragment
  std::vector<std::string> styles;  // the text of the input's <style> elements, in order
};

Sanitized sanitize_html(std::string_view raw, const SanitizePolicy& policy);

// Whether a URL attribute value may stay: after dropping control characters and
// white space anywhere in it (browsers ignore some of them, e.g. "java\tscript:"),
// it has no scheme (a relative URL) or one of http, https, mailto, cid (and data
// when `allow_data`), compared without regard to case. Character references are
// already decoded by the parser.
bool url_allowed(std::string_view value, bool allow_data);

}  // namespace velmo::html
