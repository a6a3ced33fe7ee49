// Test tool: runs the incoming mail sanitizer outside the service, for the
// browser tests and for looking at its output by hand.
//
//   sanitize_tool [--allow-remote] < body.html     the cleaned HTML
//   sanitize_tool --jsonl < payloads.jsonl         for each {"id", "payload"} line:
//       {"id", "blocked": html, "blocked_count": n, "allowed": html}
#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

#include "html/mail_html.hpp"

int main(int argc, char** argv) {
  using velmo::html::sanitize_email_html;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--jsonl") {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto row = nlohmann::ordered_json::parse(line);
      std::string payload = row.at("payload").get<std::string>();
      auto [blocked, count] = sanitize_email_html(payload, false);
      auto [allowed, none] = sanitize_email_html(payload, true);
      (void)none;
      nlohmann::ordered_json out = {
          {"id", row.at("id")}, {"blocked", blocked}, {"blocked_count", count}, {"allowed", allowed}};
      std::cout << out.dump() << '\n';
    }
    return 0;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << sanitize_email_html(input, mode == "--allow-remote").first << '\n';
  return 0;
}
