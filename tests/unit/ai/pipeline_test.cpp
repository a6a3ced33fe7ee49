// The pipeline's small rules: what the classifier sees of a body, and which
// senders never get a reply draft.
#include <gtest/gtest.h>

#include "ai/pipeline.hpp"
#include "util/text.hpp"

using namespace velmo;

// Checks two rules over small tables: how a mail's plain text and HTML become one short line for
// the classifier, and which sender addresses are refused a draft. Both functions are called
// directly, with no database or model.
TEST(BodyHead, PlainTextFirstThenHtmlTextWhiteSpaceCollapsedAndCut) {
  struct Case {
    const char* text;
    const char* html;
    std::string want;
  } cases[] = {
      {"  你好，\n\n  明天\t开会 \r\n", "<p>ignored</p>", "你好， 明天 开会"},
      {" \n ", "<div> 第一段 </div><p></p><p>第二\n段</p><script>x()</script>", "第一段 第二 段"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::body_head(c.text, c.html), c.want) << c.text << c.html;

  std::string long_chinese;
  // Every tenth step adds a break, giving 630 characters and 70 breaks, so the text stays longer
  // than the cut even when each break shrinks to one space.
  for (int i = 0; i < 700; ++i) long_chinese += i % 10 == 9 ? "\n\n" : "字";
  std::string head = ai::body_head(long_chinese, "");
  EXPECT_EQ(text::utf8_length(head), ai::BODY_HEAD_CHARS);
  EXPECT_EQ(head.find('\n'), std::string::npos);
  EXPECT_TRUE(text::is_valid_utf8(head));
}

TEST(NoReplySender, PatternsInAnyLetterCase) {
  for (const char* yes : {"no-reply@x.com", "NoReply@x.com", "DoNotReply@bank.cn", "MAILER-DAEMON@mx.example",
                          "alerts-noreply@github.example"}) {
    EXPECT_TRUE(ai::is_no_reply_sender(yes)) << yes;
  }
  // The word reply alone is not enough, and neither is no_reply with an underscore.
  for (const char* no : {"boss@work.example", "reply@x.com", "no_reply_desk@x.com", ""}) {
    EXPECT_FALSE(ai::is_no_reply_sender(no)) << no;
  }
}
