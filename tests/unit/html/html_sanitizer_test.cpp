/*
 * Runs markup through the outgoing and incoming sanitizers and compares the result with exact
 * strings where the output is known. Most results then go to `expect_clean`, which parses them
 * again and applies its own lists, so a wrong expected string is not the only guard. URL rules are
 * tested directly on `url_allowed` first and then through an href, where character references come
 * into play. Mutation payloads have no fixed expected output; they must pass the oracle and stay
 * the same on a second run.
 */
#include <gtest/gtest.h>

#include "html/html_sanitizer.hpp"
#include "html/mail_html.hpp"
#include "unit/html/html_oracle.hpp"
#include "util/text.hpp"

using namespace velmo;
using html::sanitize_outgoing_html;

namespace {
// The leading space lets it follow "<a" or the last attribute directly. The expected strings put
// it at the end of every link, even one without an href.
constexpr const char* REL = " rel=\"noopener noreferrer\"";
}

TEST(HtmlSanitizer, AllowListOfElementsAndAttributes) {
  // The input's rel="opener" is replaced rather than kept beside the new value, while
  // target="_top" survives.
  std::string a_rel = std::string("<a href=\"https://x\" target=\"_top\"") + REL + ">l</a>";
  struct Case {
    // These are std::string because some expected values are joined with `REL` at run time; a
    // const char* could not hold the result.
    std::string in, out;
  } cases[] = {
      {"<p>a <b>b</b> <i>i</i> <u>u</u> <s>s</s> <em>e</em> <strong>g</strong> <mark>m</mark></p>",
       "<p>a <b>b</b> <i>i</i> <u>u</u> <s>s</s> <em>e</em> <strong>g</strong> <mark>m</mark></p>"},
      {"<h1>1</h1><h6>6</h6><hr><pre>p</pre><blockquote>q</blockquote><center>c</center>",
       "<h1>1</h1><h6>6</h6><hr><pre>p</pre><blockquote>q</blockquote><center>c</center>"},
      {"<ul><li>a</li></ul><ol><li>b</li></ol>x<sub>1</sub><sup>2</sup><small>s</small><code>c</code>",
       "<ul><li>a</li></ul><ol><li>b</li></ol>x<sub>1</sub><sup>2</sup><small>s</small><code>c</code>"},
      {"<table><colgroup><col width=\"9\"></colgroup><thead><tr><th rowspan=\"2\">h</th></tr></thead>"
       "<tbody><tr><td colspan=\"2\" nowrap>d</td></tr></tbody></table>",
       "<table><colgroup><col width=\"9\"></colgroup><thead><tr><th rowspan=\"2\">h</th></tr></thead>"
       "<tbody><tr><td colspan=\"2\">d</td></tr></tbody></table>"},
      // Global attributes on every allowed element; others go.
      {"<div dir=\"rtl\" align=\"center\" class=\"c\" style=\"color:red\" width=\"1\" height=\"2\" "
       "bgcolor=\"#fff\" id=\"x\" onclick=\"alert(1)\" title=\"t\">x</div>",
       "<div dir=\"rtl\" align=\"center\" class=\"c\" style=\"color:red\" width=\"1\" height=\"2\" "
       "bgcolor=\"#fff\">x</div>"},
      {"<a href=\"https://x\" target=\"_top\" onmouseover=\"x\" rel=\"opener\">l</a>", a_rel},
      {"<a name=\"n\">anchor</a>", std::string("<a") + REL + ">anchor</a>"},
      {"<img src=\"a.png\" alt=\"x\" border=\"0\" title=\"t\" srcset=\"b.png 2x\" onerror=\"x\">",
       "<img src=\"a.png\" alt=\"x\" border=\"0\">"},
      {"<font face=\"Arial\" size=\"2\" color=\"red\" class=\"k\">f</font>",
       "<font face=\"Arial\" size=\"2\" color=\"red\" class=\"k\">f</font>"},
      // Unknown elements are unwrapped, script and style go with their content.
      {"<article><section><p>x</p></section></article><o:p>y</o:p><custom-el>z</custom-el>",
       "<p>x</p>yz"},
      {"<script>alert(1)</script>ok<style>p{}</style>!", "ok!"},
      {"<html><head><title>T</title><meta charset=\"gbk\"></head><body bgcolor=\"red\">b</body></html>", "Tb"},
      {"<!-- c -->a<!--> b <!---> c <!-- d --!> e", "a b  c  e"},
      {"<!DOCTYPE html><?xml x?>t", "t"},
      {"<form><input name=\"a\"><button>go</button><select><option>o</option></select></form>", "goo"},
      {"<svg><a href=\"https://x\"><text>t</text></a></svg><math><mi>m</mi></math>",
       std::string("<a href=\"https://x\"") + REL + ">t</a>m"},
      {"<template><p>t</p></template>", "<p>t</p>"},
      // Elements whose content is not markup leave it as text.
      {"<textarea><b>x</b>&amp;</textarea>", "&lt;b&gt;x&lt;/b&gt;&amp;"},
      {"<iframe src=\"x\"><b>y</b>&amp;</iframe>", "&lt;b&gt;y&lt;/b&gt;&amp;amp;"},
      {"<noscript><p>n</p></noscript>", "<p>n</p>"},
      // Escaping of text and attribute values.
      {"a &lt; b &amp; c > d &quot; &#x41;", "a &lt; b &amp; c &gt; d \" A"},
      {"<div class='a\"b&lt;'>x</div>", "<div class=\"a&quot;b&lt;\">x</div>"},
      {"<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
      // The parser's repairs, as a browser makes them.
      {"<p>one<p>two", "<p>one</p><p>two</p>"},
      {"<table><tr><td>a<td>b</table>after", "<table><tbody><tr><td>a</td><td>b</td></tr></tbody></table>after"},
      {"<table><caption>c</caption>text<tr><td>x</td></tr></table>",
       "textc<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
  };
  for (const auto& c : cases) {
    // Two rows need care. In "<scr<script>ipt>" the first tag's name is "scr<script", an unknown
    // element, so its content stays as text: "ipt&gt;alert(1)". In the <pre> row the parser drops
    // the first newline, so the serializer has to write one back; otherwise each pass would lose
    // another line.
    std::string out = sanitize_outgoing_html(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    test::expect_clean(out);
  }
}

TEST(HtmlSanitizer, UrlSchemes) {
  struct Case {
    const char* value;
    // The two columns differ for `data:` alone, which is accepted in outgoing mail and refused in
    // incoming mail. A value with no scheme passes, and "/a:b" has none because the slash comes
    // before the colon. Other schemes, such as ftp, are refused even though they run no script.
    bool incoming, outgoing;
  } cases[] = {
      {"https://x/a", true, true},
      {"HTTP://x", true, true},
      {"mailto:a@b.example", true, true},
      {"cid:logo@x", true, true},
      {"relative/path.png", true, true},
      {"//host/a.png", true, true},
      {"#top", true, true},
      {"?q=1", true, true},
      {"/a:b", true, true},
      {"data:image/png;base64,AA", false, true},
      {"javascript:alert(1)", false, false},
      {"JaVaScRiPt:alert(1)", false, false},
      {"  javascript:alert(1)", false, false},
      {"java\tscript:alert(1)", false, false},
      {"java\nscript:alert(1)", false, false},
      {"java\x01script:alert(1)", false, false},
      {"java\xC2\x85script:alert(1)", false, false},
      {"javascript\x7F:alert(1)", false, false},
      {"vbscript:msgbox(1)", false, false},
      {"ftp://x", false, false},
      {"x-unknown:y", false, false},
      {"\xE6\x97\xA5:x", false, false},
  };
  for (const auto& c : cases) {
    // The second argument selects the direction: false for incoming, true for outgoing.
    EXPECT_EQ(html::url_allowed(c.value, false), c.incoming) << c.value;
    EXPECT_EQ(html::url_allowed(c.value, true), c.outgoing) << c.value;
  }
  // Character references are decoded before the check.
  for (const char* href : {"jav&#x09;ascript:alert(1)", "&#106;avascript:alert(1)", "javascript&colon;alert(1)",
                           "&#0000106&#0000097vascript:alert(1)", "java&Tab;script:alert(1)"}) {
    std::string out = sanitize_outgoing_html(std::string("<a href=\"") + href + "\">x</a>");
    // A refused URL removes the whole href attribute. The link, its text and its rel stay.
    EXPECT_EQ(out, std::string("<a") + REL + ">x</a>") << href;
  }
}

// Payloads built to turn into something else when a browser parses the output
// again (namespace confusion, noscript, comments, CDATA, mis-nested tables).
TEST(HtmlSanitizer, MutationPayloadsStayInert) {
  // Many rows hide an <img> where one reading sees an attribute value, comment, CDATA section or
  // raw text and another sees a tag. When adding a row no expected output is needed, as the loop
  // below checks properties instead.
  const char* payloads[] = {
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
      "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
      ("<math><mtext><table><mglyph><style><!--</style><img title=\"--&gt;&lt;/mglyph&gt;&lt;img&Tab;src=1&Tab;"
       "onerror=alert(1)&gt;\">"),
      "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
      "<template><s><template><s>x</s></template></s></template><img src=x onerror=alert(1)>",
      "<!--><img src=x onerror=alert(1)>-->",
      "<![CDATA[><img src=x onerror=alert(1)>]]>",
      "<svg><![CDATA[><img src=x onerror=alert(1)>]]></svg>",
      "<table><a href=\"javascript:alert(1)\"><tr><td>x</td></tr></table>",
      "<svg><foreignObject><p><style><img src=x onerror=alert(1)></style></p></foreignObject></svg>",
      "<a href=\"x\"><table><a href=\"javascript:alert(1)\">y</a></table></a>",
      "<xmp></xmp><img src=x onerror=alert(1)></xmp>",
      "<title><img src=x onerror=alert(1)></title>",
      "<div title=\"</div><script>alert(1)</script>\">d</div>",
      "<listing>&lt;img src=x onerror=alert(1)&gt;</listing>",
      "<plaintext><img src=x onerror=alert(1)>",
  };
  for (const char* p : payloads) {
    // Both image settings are tried, because blocking swaps remote images for other markup and the
    // result must hold up either way.
    for (bool allow : {false, true}) {
      std::string out = html::sanitize_email_html(p, allow).first;
      // The oracle's messages show the sanitized output, so the trace is what names the payload
      // that produced it.
      SCOPED_TRACE(p);
      test::expect_clean(out);
      // If a second pass changed the string, the first output would be read back as a different
      // tree from the one it was written from.
      EXPECT_EQ(html::sanitize_email_html(out, allow).first, out) << "not stable";
    }
    // Outside the inner loop since the outgoing call takes no image setting.
    test::expect_clean(sanitize_outgoing_html(p));
  }
}

TEST(HtmlSanitizer, BadInputGivesValidUtf8) {
  const char raw[] = "<p>a\0b\xFF\xFE c\xE4\xB8</p><a href=\"java\0script:x\">l</a>";
  // The length is passed because the bytes contain NULs: built from the pointer alone, the string
  // would end after "<p>a". The 1 taken off is the literal's own terminator.
  std::string nul_and_bad(raw, sizeof raw - 1);
  // The byte row holds an overlong NUL (C0 80), a surrogate (ED A0 80) and a value past U+10FFFF
  // (F4 90 80 80), none of them valid UTF-8. Most of the others stop inside a tag, comment,
  // attribute or raw text element.
  const std::string inputs[] = {
      nul_and_bad,
      "<div class=\"unterminated",
      "<!-- never closed <script>alert(1)</script>",
      "<a href='x",
      "<p>\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80</p>",
      "</",
      "<",
      "<style>p{color:red}",
      "<script>alert(1)",
  };
  for (const auto& in : inputs) {
    for (bool allow : {false, true}) {
      std::string out = html::sanitize_email_html(in, allow).first;
      EXPECT_TRUE(text::is_valid_utf8(out)) << in;
      EXPECT_EQ(out.find('\0'), std::string::npos);
      test::expect_clean(out);
    }
  }
  // NULs vanish while each bad byte becomes one U+FFFD: FF and FE give two, and the cut-off
  // sequence E4 B8 gives two more. With its NUL gone the href reads "javascript:x", so it is
  // refused and just the rel is left.
  EXPECT_EQ(html::sanitize_email_html(nul_and_bad, false).first,
            "<p>ab\xEF\xBF\xBD\xEF\xBF\xBD c\xEF\xBF\xBD\xEF\xBF\xBD</p><a rel=\"noopener noreferrer\">l</a>");
}
