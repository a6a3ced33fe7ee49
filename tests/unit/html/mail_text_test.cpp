// What the editor's HTML becomes on the way out: the HTML part (cleaned,
// decorated) and the plain-text part derived from it. Paragraphs stay apart
// by one blank line in the text and by one paragraph gap in the HTML; the
// empty paragraph of a second Enter does not add a second gap; quoted text is
// prefixed "> ".
#include <gtest/gtest.h>

#include "html/mail_html.hpp"

using namespace velmo;

namespace {

const std::string P = "<p style=\"margin:0 0 1em\">";
const std::string EMPTY_LINE = "<p style=\"margin:0\"><br></p>";
const std::string QUOTE = "<blockquote style=\"border-left:3px solid #e5e7eb;padding-left:12px;margin:0.5em 0;color:#6b7280\">";

std::string html_part(const std::string& editor_html) {
  return html::decorate_outgoing_html(html::sanitize_outgoing_html(editor_html));
}

std::string text_part(const std::string& editor_html) {
  return html::html_to_mail_text(html::wrap_email_body_html(html_part(editor_html)));
}

}  // namespace

TEST(MailText, EditorHtmlToBothParts) {
  struct Case {
    const char* what;
    std::string editor, html, text;
  } cases[] = {
      {"two paragraphs", "<p>hi</p><p>para2</p>", P + "hi</p>" + P + "para2</p>", "hi\n\npara2"},
      {"second Enter: one gap, not two", "<p>hi</p><p></p><p>para2</p>", P + "hi</p>" + P + "para2</p>",
       "hi\n\npara2"},
      {"the editor's empty line with a break", "<p>hi</p><p><br></p><p>para2</p>", P + "hi</p>" + P + "para2</p>",
       "hi\n\npara2"},
      {"a third Enter is a line of its own", "<p>a</p><p></p><p></p><p>b</p>",
       P + "a</p>" + EMPTY_LINE + P + "b</p>", "a\n\n\nb"},
      {"empty lines at the start and end go", "<p></p><p>&nbsp;</p><p>a</p><p></p><p></p>", P + "a</p>", "a"},
      {"a line break inside a paragraph", "<p>line one<br>line two</p><p>next</p>",
       P + "line one<br>line two</p>" + P + "next</p>", "line one\nline two\n\nnext"},
      {"white space between words as shown", "<p>  a \n  b  </p>", P + "  a \n  b  </p>", "a b"},
      {"lists", "<p>todo:</p><ul><li><p>one</p></li><li><p>two</p></li></ul><ol><li><p>x</p></li><li><p>y</p></li></ol>",
       P + "todo:</p><ul><li><p style=\"margin:0\">one</p></li><li><p style=\"margin:0\">two</p></li></ul>"
           "<ol><li><p style=\"margin:0\">x</p></li><li><p style=\"margin:0\">y</p></li></ol>",
       "todo:\n\n- one\n- two\n\n1. x\n2. y"},
      {"a reply: text, then the quote block",
       "<p>好的</p><p><br></p><blockquote><p><b>-------- 原始邮件 --------<br>发件人: Ann &lt;a@x.cn&gt;</b></p>"
       "<p>第一行<br>第二行</p></blockquote>",
       P + "好的</p>" + QUOTE + P + "<b>-------- 原始邮件 --------<br>发件人: Ann &lt;a@x.cn&gt;</b></p>" + P +
           "第一行<br>第二行</p></blockquote>",
       "好的\n\n> -------- 原始邮件 --------\n> 发件人: Ann <a@x.cn>\n>\n> 第一行\n> 第二行"},
      {"a quote inside a quote", "<blockquote><p>outer</p><blockquote><p>inner</p></blockquote></blockquote><p>me</p>",
       QUOTE + P + "outer</p>" + QUOTE + P + "inner</p></blockquote></blockquote>" + P + "me</p>",
       "> outer\n>\n> > inner\n\nme"},
      {"a link shows its address", "<p>see <a href=\"https://example.com/x\">the page</a> or https://b.cn</p>",
       P + "see <a href=\"https://example.com/x\" rel=\"noopener noreferrer\">the page</a> or https://b.cn</p>",
       "see the page <https://example.com/x> or https://b.cn"},
      {"preformatted text keeps its lines", "<pre><code>a\n  b</code></pre><p>c</p>", "", "a\n  b\n\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.html.empty()) EXPECT_EQ(html_part(c.editor), c.html);
    EXPECT_EQ(text_part(c.editor), c.text);
  }
}

// An AI reply arrives as Markdown with blank lines between its paragraphs;
// they stay blank lines in the plain text that goes out.
TEST(MailText, MarkdownParagraphsKeepTheirBlankLines) {
  const std::string body = html::markdown_to_email_html("您好，\n\n附件已收到。\n\n祝好\n李娜");
  EXPECT_EQ(html::html_to_mail_text(html::wrap_email_body_html(html::decorate_outgoing_html(
                html::sanitize_outgoing_html(body)))),
            "您好，\n\n附件已收到。\n\n祝好\n\n李娜");
}
