// Draft precheck: which drafts are stopped, which only warned, and the order of
// the issues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/precheck.hpp"

using velmo::compose::PrecheckIssue;
using velmo::compose::rule_issues;

namespace {

// Joins code and severity, as in "placeholder:blocker", so one vector comparison checks which
// issues appear, how severe they are and in what order. Messages are left out here and compared in
// a separate test.
std::vector<std::string> codes(const std::vector<PrecheckIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.code + ":" + i.severity);
  return out;
}

// One row of the table; an empty expected list means the draft passes without any issue.
struct Case {
  std::string name;
  std::string subject;
  std::string body_html;
  bool attachments;
  std::vector<std::string> expected;
};

}  // namespace

TEST(Precheck, RulesTable) {
  // Rows come in near pairs that fix where a rule ends. A bracketed date passes but a bracketed
  // name does not, and a date must not hide a name after it. XXX counts between spaces or
  // punctuation, while xx touching letters, a hyphen or Chinese characters does not. A mention
  // without a file blocks; a file without a mention only warns.
  const std::vector<Case> cases = {
      {"clean", "周报", "<p>本周进展见下。</p>", false, {}},
      {"spaces only subject", "   ", "<p>你好</p>", false, {"empty_subject:blocker"}},
      {"ideographic space subject", "\u3000", "<p>你好</p>", false, {"empty_subject:blocker"}},
      {"brace field", "报价", "<p>{客户姓名}，您好</p>", false, {"placeholder:blocker"}},
      {"brace group of 41 chars", "报价", "<p>{" + std::string(41, 'a') + "}</p>", false, {}},
      {"date in brackets", "纪要", "<p>[2024-01-02] 会议纪要</p>", false, {}},
      {"name in brackets", "纪要", "<p>尊敬的[客户姓名]</p>", false, {"placeholder:blocker"}},
      {"name after a date", "纪要", "<p>[2024-01-02] 纪要，尊敬的[客户姓名]</p>", false, {"placeholder:blocker"}},
      {"underscores", "合同", "<p>签字：___</p>", false, {"placeholder:blocker"}},
      {"xx in a word", "x", "<p>Maxxie 和 xx@example.com 与 A-xx</p>", false, {}},
      {"xx between Chinese", "x", "<p>联系xx经理</p>", false, {}},
      {"XXX between spaces", "x", "<p>金额 XXX 元</p>", false, {"placeholder:blocker"}},
      {"XXX after punctuation", "x", "<p>金额：XXX。</p>", false, {"placeholder:blocker"}},
      {"Chinese placeholder word", "x", "<p>地址：此处填写</p>", false, {"placeholder:blocker"}},
      {"attachment missing", "x", "<p>请查收附件</p>", false, {"attachment_missing:blocker"}},
      {"attachment in a longer word", "x", "<p>See the Attachments.</p>", false, {"attachment_missing:blocker"}},
      {"attachment unmentioned", "x", "<p>你好</p>", true, {"attachment_unmentioned:warn"}},
      {"attachment mentioned", "x", "<p>随附合同</p>", true, {}},
      {"empty body with attachment", "", "", true, {"empty_subject:blocker", "attachment_unmentioned:warn"}},
      {"order", " ", "<p>{姓名} 请看附件</p>", false,
       {"empty_subject:blocker", "placeholder:blocker", "attachment_missing:blocker"}},
      {"markup is not text", "x", "<p style=\"a{b}\"><a href=\"[x]\">链接</a></p>", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(rule_issues(c.subject, c.body_html, c.attachments)), c.expected) << c.name;
}

TEST(Precheck, OnePlaceholderIssueQuotingTheFirstPatternInOrder) {
  // Underscores come before Chinese placeholder words, whatever their position.
  auto issues = rule_issues("x", "<p>某某公司 的代表 ____</p>", false);
  // Two patterns match this body, yet only one issue may come back.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, "正文疑似有未替换的下划线填空「____」——模板改漏了？");
  // The quote is cut at 20 characters, not bytes.
  issues = rule_issues("x", "<p>{一二三四五六七八九十一二三四五六七八九十一二三}</p>", false);
  ASSERT_EQ(issues.size(), 1u);
  // The opening brace counts towards the 20, so 19 of the 23 characters inside follow it. A cut by
  // bytes could split a character, since each of these takes three.
  EXPECT_EQ(issues[0].message, "正文疑似有未替换的花括号占位符「{一二三四五六七八九十一二三四五六七八九」——模板改漏了？");
}

TEST(Precheck, HostileInputIsBounded) {
  // A megabyte of near-matches and broken UTF-8: answered, no placeholder.
  std::string body = "<p>";
  // Each repetition opens a bracket that is never closed, so every one is a possible start that
  // leads nowhere.
  for (int i = 0; i < 60000; ++i) body += "[1-2 x_y ";
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  body += "\xff\xfe</p>";
  auto issues = rule_issues("x", body, false);
  EXPECT_TRUE(issues.empty());
  // 1 << 20 is 1048576 opening braces with no closing one; rescanning the rest from each of them
  // would take quadratic time.
  std::string braces(1 << 20, '{');
  EXPECT_TRUE(rule_issues("x", braces, false).empty());
}
