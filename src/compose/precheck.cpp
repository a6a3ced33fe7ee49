// Draft precheck rules: empty subject, unreplaced template placeholders and
// attachment hints. See precheck.hpp for the contract.
#include "compose/precheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "db/connection.hpp"
#include "html/mail_html.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace velmo::compose {

namespace {

struct Placeholder {
  const char* label;
  util::Regex pattern;
  bool brackets;  // a bracket group may be harmless (a number, a date)
};

// "Letter or digit of any script" includes Chinese characters: \p{L} and \p{N}
// under Unicode properties. An X run glued to an address, a word or a hyphen is
// part of something real (xx@example.com, Max-XX), not a blank to fill.
const std::array<Placeholder, 5>& _placeholders() {
  static const std::array<Placeholder, 5> table{{
      {"花括号占位符", util::Regex(R"(\{[^{}\n]{1,40}\})"), false},
      {"方括号占位符", util::Regex(R"(\[[^\[\]\n]{1,24}\])"), true},
      {"下划线填空", util::Regex(R"(_{3,})"), false},
      {"X 占位", util::Regex(R"((?<![\p{L}\p{N}_@.+\-])[Xx]{2,}(?![\p{L}\p{N}_@.+\-]))"), false},
      {"中文占位词", util::Regex("此处填写|待补充|待填写|在此输入|某某某|某某公司|某公司|某先生|某女士"), false},
  }};
  return table;
}

// Between the brackets only digits, white space and the punctuation of numbers
// and dates: "[2024-01-02]", "[#12]", "[10:30]".
bool _harmless_brackets(std::string_view group) {
  static const util::Regex harmless(R"(^\[[\d\s:.\-/#]+\]$)");
  return harmless.find(group).has_value();
}

// The first placeholder match of a pattern that counts, if any. A harmless
// bracket group does not hide a later one: "[2024-01-02] … 尊敬的[客户姓名]"
// still reports the name.
std::optional<std::string_view> _first_placeholder(const Placeholder& p, std::string_view text) {
  size_t start = 0;
  while (auto m = p.pattern.find(text, start)) {
    const std::string_view found = text.substr(m->offset, m->length);
    if (!p.brackets || !_harmless_brackets(found)) return found;
    start = m->offset + std::max<size_t>(m->length, 1);
  }
  return std::nullopt;
}

bool _mentions_attachment(std::string_view text) {
  const std::string lower = text::lower_ascii(text);
  for (const char* hint : {"附件", "随附", "附上", "attached", "attachment"}) {
    if (lower.find(hint) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<PrecheckIssue> rule_issues(std::string_view subject, std::string_view body_html, bool has_attachments) {
  std::vector<PrecheckIssue> issues;
  // White space of any script: an ideographic space typed in a Chinese input
  // method leaves the subject just as empty.
  static const util::Regex blank(R"(^\s*$)");
  if (blank.find(subject).has_value()) {
    issues.push_back({"empty_subject", SEVERITY_BLOCKER, "主题为空——收件人难以检索和识别这封邮件"});
  }
  const std::string body = html::html_to_plain_text(body_html);
  for (const auto& p : _placeholders()) {
    if (auto found = _first_placeholder(p, body)) {
      issues.push_back({"placeholder", SEVERITY_BLOCKER,
                        fmt::format("正文疑似有未替换的{}「{}」——模板改漏了？", p.label, text::utf8_prefix(*found, 20))});
      break;
    }
  }
  const bool mentioned = _mentions_attachment(body);
  if (mentioned && !has_attachments) {
    issues.push_back({"attachment_missing", SEVERITY_BLOCKER, "正文提到了附件，但草稿没有添加任何附件"});
  } else if (has_attachments && !mentioned) {
    issues.push_back({"attachment_unmentioned", SEVERITY_WARN, "已添加附件，但正文没有提及——确认附件确实是这封信要带的"});
  }
  return issues;
}

std::vector<PrecheckIssue> draft_rule_issues(long long draft_id, std::string_view subject,
                                             std::string_view body_html) {
  const long long count =
      db::get_conn().scalar("SELECT COUNT(*) FROM user_draft_attachments WHERE draft_id = ?", {draft_id}).value_or(0);
  return rule_issues(subject, body_html, count > 0);
}

bool has_blocker(const std::vector<PrecheckIssue>& issues) {
  return std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.severity == SEVERITY_BLOCKER; });
}

}  // namespace velmo::compose
