/*
 * Fixes how html_to_plain_text turns markup into readable text: which tags become spaces or line
 * breaks, which content is dropped, and what malformed bytes and unclosed tags yield.
 */
#include <gtest/gtest.h>

#include "html/mail_html.hpp"
#include "util/text.hpp"

using namespace velmo;
using html::html_to_plain_text;

TEST(PlainText, FromHtml) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b \nc"},
      {"x<p></p><p></p><p></p>y", "x\n\ny"},
      {"a<br>b<br>\nc<br>\n\nd", "a\nb\nc\n\nd"},
      {"<h1>T</h1><div>d</div><ul><li>1</li><li>2</li></ul><blockquote>q</blockquote><pre>p\n q</pre>z",
       "T\nd\n1\n2\nq\np\n q\nz"},
      {"<table><tr><td><p>a</p><div>b</div></td></tr></table>", "a b"},
      {"&nbsp;a&amp;b&nbsp;&lt;c&gt;\xC2\xA0", "a&b <c>"},
      {"<style>p{}</style><script>x()</script><!-- c -->t", "t"},
      {"\n\t <p> \xE3\x80\x80text\xE3\x80\x80 </p>\n", "text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_plain_text(c.html), c.text) << c.html;
}

TEST(PlainText, BadInput) {
  const char raw[] = "<p>a\0b\xFF</p><div><b>unclosed";
  // The explicit length carries the embedded NUL into the string; without it the copy would stop
  // after "a". Minus 1 leaves out the literal's own terminator.
  std::string out = html_to_plain_text(std::string(raw, sizeof raw - 1));
  EXPECT_TRUE(text::is_valid_utf8(out));
  // The NUL vanishes and the lone 0xFF becomes U+FFFD, written here as EF BF BD.
  EXPECT_EQ(out, "ab\xEF\xBF\xBD\nunclosed");
}
