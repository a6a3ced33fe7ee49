/*
 * Pins the exact HTML that markdown_body_html returns, trailing newlines included, and the two
 * mail forms built from Markdown: the styled wrapper and the plain text. The first test walks a
 * table of input and output pairs; the second checks a few fixed strings, partly by prefix and
 * substring. The tests share no state.
 */
#include <gtest/gtest.h>

#include "html/mail_html.hpp"

using namespace velmo::html;

namespace {
// The UTF-8 bytes of U+00A0, named so that the expected strings show each kept space instead of
// hiding it.
const std::string NBSP = "\xC2\xA0";
}

TEST(Markdown, EnterRuleAndConversion) {
  struct Case {
    std::string md, html;
  } cases[] = {
      // Enter starts a paragraph; two trailing spaces (or a backslash) break the line.
      {"one\ntwo", "<p>one</p>\n<p>two</p>\n"},
      {"one  \ntwo", "<p>one<br />two</p>\n"},
      {"one\\\ntwo", "<p>one<br />two</p>\n"},
      {"one\r\ntwo  \r\nthree", "<p>one</p>\n<p>two<br />three</p>\n"},
      {"one\n\n\ntwo", "<p>one</p>\n<p>two</p>\n"},
      // Structure stays together.
      {"- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"1. a\n2) b", "<ol>\n<li>a</li>\n</ol>\n<ol start=\"2\">\n<li>b</li>\n</ol>\n"},
      {"> q\n> r", "<blockquote>\n<p>q\nr</p>\n</blockquote>\n"},
      {"# Title\nbody", "<h1>Title</h1>\n<p>body</p>\n"},
      {"| a | b |\n|---|---|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      // Fenced code keeps its lines and indentation; a ~~~ fence ignores ```.
      {"```\nx = 1\n  y\n```\nafter", "<pre><code>x = 1\n  y\n</code></pre>\n<p>after</p>\n"},
      {"~~~\n```\n  z\n~~~", "<pre><code>```\n  z\n</code></pre>\n"},
      // Leading spaces survive as no-break spaces instead of making code.
      {"    four", "<p>" + NBSP + NBSP + NBSP + NBSP + "four</p>\n"},
      {"a\n  b", "<p>a</p>\n<p>" + NBSP + NBSP + "b</p>\n"},
      {"a  \n  b", "<p>a<br />" + NBSP + NBSP + "b</p>\n"},
      // Classic Markdown with raw HTML passing through.
      {"**b** *i* `c` [l](https://x) ![i](a.png)\n\n---",
       "<p><strong>b</strong> <em>i</em> <code>c</code> <a href=\"https://x\">l</a> <img src=\"a.png\" alt=\"i\" />"
       "</p>\n<hr />\n"},
      {"<b>raw</b> x", "<p><b>raw</b> x</p>\n"},
      {"a<br>   b", "<p>a<br>" + NBSP + NBSP + NBSP + "b</p>\n"},
      {"", ""},
  };
  // The rows have no names, so the Markdown input is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(velmo::html::markdown_body_html(c.md), c.html) << c.md;
}

TEST(Markdown, WrappedAndPlainForms) {
  std::string html = velmo::html::markdown_to_email_html("你好\n**世界**");
  // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(html.rfind("<div style=\"font-family:", 0), 0u);
  EXPECT_NE(html.find("<p>你好</p>\n<p><strong>世界</strong></p>"), std::string::npos);
  // The heading mark and bullets go, blocks and list items are parted by a blank line, and the
  // two-space break before the last character becomes a single newline.
  EXPECT_EQ(velmo::html::markdown_to_plain_text("# 日报\n- 一\n- 二\n\n结束  \n完"), "日报\n\n一\n\n二\n\n结束\n完");
  // The HTML form keeps these four spaces as no-break spaces; the plain form drops them.
  EXPECT_EQ(velmo::html::markdown_to_plain_text("    indented"), "indented");
}
