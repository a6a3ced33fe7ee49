/*
 * Checks the steps an outgoing HTML body goes through: cleaning removes scripts and event
 * attributes, decoration adds inline styles by tag, and wrapping puts the result into one styled
 * div. The first two tests compare cleaning and decoration with exact output. The last one checks
 * the wrapper, then chains all three in sending order and turns the result back into plain text.
 */
#include <gtest/gtest.h>

#include "html/mail_html.hpp"
#include "unit/html/html_oracle.hpp"

using namespace velmo::html;

namespace {
// The pre, the code inside it and the lone code all end in this font list, so the three expected
// strings take it from one place.
const std::string MONO = "'Courier New',Consolas,monospace";
}

TEST(OutgoingHtml, CleaningKeepsPastedImages) {
  std::string out = velmo::html::sanitize_outgoing_html(
      "<p onclick=\"x\">hi<img src=\"data:image/png;base64,AA\"><img src=\"javascript:x\"></p>"
      "<a href=\"https://x\">l</a><script>alert(1)</script>");
  // The data: image keeps its src, while the javascript: one loses that attribute and stays as a
  // bare img. The onclick and the script with its text are gone, and the link gains a rel.
  EXPECT_EQ(out,
            "<p>hi<img src=\"data:image/png;base64,AA\"><img></p>"
            "<a href=\"https://x\" rel=\"noopener noreferrer\">l</a>");
  velmo::test::expect_clean(out);
  EXPECT_EQ(velmo::html::sanitize_outgoing_html(""), "");
}

TEST(OutgoingHtml, Decoration) {
  // Added styles go after the ones already there, so for margin:5px the later margin wins under
  // CSS. Empty declarations and stray spaces are tidied before joining. A p inside a li gets
  // margin 0 even with a div between them, and h4 gets no style. A code inside pre has its
  // background and padding switched off, while a lone code gets its own.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<p>a</p>", "<p style=\"margin:0 0 1em\">a</p>"},
      {"<p style=\"margin:5px\">a</p>", "<p style=\"margin:5px;margin:0 0 1em\">a</p>"},
      {"<p style=\" color:red ;; \">a</p>", "<p style=\"color:red;margin:0 0 1em\">a</p>"},
      {"<ul><li><div><p>a</p></div></li></ul>", "<ul><li><div><p style=\"margin:0\">a</p></div></li></ul>"},
      {"<h1>a</h1><h2>b</h2><h3>c</h3><h4>d</h4>",
       "<h1 style=\"font-size:1.5em;font-weight:600;margin:0.6em 0 0.3em\">a</h1>"
       "<h2 style=\"font-size:1.3em;font-weight:600;margin:0.6em 0 0.3em\">b</h2>"
       "<h3 style=\"font-size:1.15em;font-weight:600;margin:0.6em 0 0.3em\">c</h3><h4>d</h4>"},
      {"<blockquote>q</blockquote><hr>",
       "<blockquote style=\"border-left:3px solid #e5e7eb;padding-left:12px;margin:0.5em 0;color:#6b7280\">q"
       "</blockquote><hr style=\"border:none;border-top:1px solid #e5e7eb\">"},
      {"<pre><code>x</code></pre><code>y</code>",
       "<pre style=\"background:#f8fafc;border:1px solid #e5e7eb;border-radius:8px;padding:10px 12px;"
       "font-size:13px;font-family:" + MONO + "\"><code style=\"background:none;padding:0;font-family:" + MONO +
           "\">x</code></pre><code style=\"background:#f3f4f6;border-radius:4px;padding:1px 4px;font-size:0.92em;"
           "font-family:" + MONO + "\">y</code>"},
      {"<table><tbody><tr><th>h</th><td>d</td></tr></tbody></table><img src=\"a.png\">",
       "<table style=\"border-collapse:collapse\"><tbody><tr>"
       "<th style=\"border:1px solid #d1d5db;padding:4px 10px;background:#f9fafb;font-weight:600\">h</th>"
       "<td style=\"border:1px solid #d1d5db;padding:4px 10px\">d</td></tr></tbody></table>"
       "<img src=\"a.png\" style=\"max-width:100%\">"},
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::html::decorate_outgoing_html(c.in), c.out) << c.in;
}

TEST(OutgoingHtml, WrapperAndSendingPipeline) {
  // Spelled out in full, so a change to the wrapper's fonts, size or colours fails here.
  const std::string open =
      "<div style=\"font-family:-apple-system,'Segoe UI','Microsoft YaHei',sans-serif;font-size:14px;"
      "line-height:1.65;color:#1f2937;white-space:normal\">";
  EXPECT_EQ(velmo::html::wrap_email_body_html("<p>x</p>"), open + "<p>x</p></div>");
  // The innermost call runs first: clean, decorate, wrap. The p is left open in the input and has
  // to come out closed before the wrapper's end tag.
  std::string sent = velmo::html::wrap_email_body_html(velmo::html::decorate_outgoing_html(velmo::html::sanitize_outgoing_html("<p>你好<script>x</script>")));
  EXPECT_EQ(sent, open + "<p style=\"margin:0 0 1em\">你好</p></div>");
  // Neither the wrapper nor the added styles may leave a trace in the text.
  EXPECT_EQ(velmo::html::html_to_plain_text(sent), "你好");
}
