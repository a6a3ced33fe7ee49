// libFuzzer target: the mail sanitizers on any bytes. Beyond not crashing (ASan,
// UBSan) the output must be valid UTF-8, cleaning it again must change nothing
// (blocked mode: nothing is left that a second look would still remove), a kept
// <style> block must hold no "</", and the prescan must keep the parse tree
// within its depth bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "html/html_dom.hpp"
#include "html/html_prescan.hpp"
#include "html/mail_html.hpp"
#include "util/text.hpp"

namespace {

using namespace velmo;

size_t depth(const html::Node& n) {
  size_t best = 0;
  for (const auto& c : n.children) best = std::max(best, depth(*c));
  return n.kind == html::Node::Kind::element ? best + 1 : 0;
}

// Names the broken rule before aborting, so a crash report says which one.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "sanitize_fuzz: check on line %d failed\n", line);
  std::abort();
}

void check_style_block(const std::string& html) {
  if (html.rfind("<style>", 0) != 0) return;
  check(html.find("</") == html.find("</style>"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto [blocked, count] = html::sanitize_email_html(in, false);
  check(text::is_valid_utf8(blocked) && count >= 0);
  check_style_block(blocked);
  check(html::sanitize_email_html(blocked, false) == std::make_pair(blocked, 0));

  std::string shown = html::sanitize_email_html(in, true).first;
  check(text::is_valid_utf8(shown));
  check_style_block(shown);

  std::string outgoing = html::sanitize_outgoing_html(in);
  check(text::is_valid_utf8(outgoing));
  check(html::sanitize_outgoing_html(outgoing) == outgoing);

  // The fragment root counts as one level.
  check(depth(*html::parse_fragment(in)) <= html::MAX_NESTING_DEPTH + 2);
  return 0;
}
