// The launch page: a form that posts the ticket as soon as it loads.
#include "cli/launch_page.hpp"

#include <cctype>

#include "security/access_token.hpp"
#include "security/private_file.hpp"
#include "util/text.hpp"

namespace velmo::cli {
namespace {

// The path as a file:// address; every byte outside the unreserved set and
// "/" is percent-encoded.
std::string _file_url(const std::filesystem::path& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string write_launch_page(const std::filesystem::path& dir, const std::string& base_url, std::string_view token) {
  std::string ticket = security::make_launch_ticket(token);
  std::string action = text::escape_html(base_url + "/api/launch");
  std::string page =
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Velmo</title></head><body><p>正在打开 Velmo…</p>"
      "<form method=\"post\" action=\"" + action + "\"><input type=\"hidden\" name=\"ticket\" value=\"" + ticket +
      "\"><noscript><button type=\"submit\">打开 Velmo</button></noscript></form>"
      "<script>document.forms[0].submit();</script></body></html>\n";
  auto file = dir / LAUNCH_PAGE_FILE;
  security::write_private_file(file, page);
  return _file_url(std::filesystem::absolute(file));
}

}  // namespace velmo::cli
