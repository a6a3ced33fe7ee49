// libFuzzer target: HTML to plain text, and the Markdown path into it, on any
// bytes: no crash, valid UTF-8 out, no white space left at either end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "html/mail_html.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& out : {html::html_to_plain_text(in), html::markdown_to_plain_text(in)}) {
    if (!text::is_valid_utf8(out)) std::abort();
    if (!out.empty() && (out.front() == ' ' || out.front() == '\n' || out.back() == ' ' || out.back() == '\n')) {
      std::abort();
    }
  }
  if (!text::is_valid_utf8(html::markdown_body_html(in))) std::abort();
  return 0;
}
