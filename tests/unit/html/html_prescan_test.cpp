/*
 * Checks the pass that rewrites raw markup before gumbo parses it: how deep the resulting tree can
 * get, how many attributes a tag keeps, and where tokens start and end. Depth is measured on the
 * tree gumbo really builds from the rewritten markup, not on anything the pass reports about
 * itself. Large inputs are generated by repeating a small unit, and two checks run through the
 * full mail sanitizer to see that text and counts survive. The `degraded` flag must be set when
 * nesting is cut and stay clear for merely sloppy markup.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include "html/html_prescan.hpp"
#include "html/mail_html.hpp"
#include "util/text.hpp"

using namespace velmo;
using html::MAX_NESTING_DEPTH;
using html::prescan_html;

namespace {

// Depth of the tree gumbo builds from the prescanned markup.
size_t parsed_depth(const std::string& raw) {
  // gumbo's nodes point into the buffer they were parsed from, so `pre` has to stay alive until
  // the output is destroyed.
  auto pre = prescan_html(raw);
  GumboOptions o = kGumboDefaultOptions;
  o.fragment_context = GUMBO_TAG_DIV;
  o.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&o, pre.html.data(), pre.html.size());
  size_t best = 0;
  // An explicit stack keeps the walk itself from recursing, however deep the tree is. The root
  // counts as 0, so for "<div>x" the div is at 1 and the text at 2.
  std::vector<std::pair<const GumboNode*, size_t>> todo{{out->root, 0}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    best = std::max(best, d);
    // Text and comment nodes use another member of the union `v`, so reading `v.element.children`
    // on them would be invalid.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    for (unsigned i = 0; i < n->v.element.children.length; ++i) {
      todo.emplace_back(static_cast<const GumboNode*>(n->v.element.children.data[i]), d + 1);
    }
  }
  gumbo_destroy_output(&o, out);
  return best;
}

std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string u = unit;
    // Numbering makes each copy differ: "<b id={i}>" gives id=0, id=1 and so on. Parsers keep at
    // most three identical formatting elements for re-opening, so equal copies would not build up
    // depth the same way. Just the first "{i}" in a unit is replaced.
    if (auto k = u.find("{i}"); k != std::string::npos) u.replace(k, 3, std::to_string(i));
    s += u;
  }
  // The closing text makes the parser re-open pending formatting elements, which can add the last
  // levels of depth.
  return s + "x";
}

}  // namespace

// Nesting that the parser would otherwise build deeper and deeper, including
// tricks that close tags the parser ignores or makes it re-open formatting.
TEST(HtmlPrescan, NestingStaysBounded) {
  const char* units[] = {
      "<div>", "<b>", "<span>", "<table><td>", "<div><table><td></div>", "<b id={i}><div></b>", "<a><div><a>",
      "<td><b></td>", "<b><table></b></table>", "<div><table></div></table>",
      "<div><b id={i}><table></b></table></div>x", "<em><i><u><s>", "<template>", "<object><b>",
      "<select><div>", "<p><b id={i}>x</p>", "<ul><li><ol><li>", "<svg><g><![CDATA[>]]></g>", "<font><p></font>",
  };
  for (const char* unit : units) {
    std::string html = repeat(unit, 1200);
    // The extra level is for text: N nested elements under the root put their text at depth N + 1.
    EXPECT_LE(parsed_depth(html), MAX_NESTING_DEPTH + 1) << unit;
  }
  auto deep = prescan_html(repeat("<div>", 3000));
  EXPECT_TRUE(deep.degraded);
  // Text past the bound stays.
  EXPECT_NE(html::sanitize_email_html(repeat("<div>", 3000) + "tail", false).first.find("xtail"),
            std::string::npos);
}

// Wide input: many attributes on one tag, many siblings to remove or replace.
TEST(HtmlPrescan, WideInputIsHandledInOnePass) {
  std::string attrs;
  for (int i = 0; i < 20000; ++i) attrs += " a" + std::to_string(i) + "=\"v\"";
  auto pre = prescan_html("<div" + attrs + ">x</div>");
  EXPECT_EQ(pre.html.substr(0, 14), "<div a0=\"v\" a1");
  // Attributes a0 to a63 are kept, 64 in all, and a64 onwards are dropped. The tag still closes
  // properly and its text follows.
  EXPECT_NE(pre.html.find("a63=\"v\">x</div>"), std::string::npos);
  EXPECT_EQ(pre.html.find("a64="), std::string::npos);

  std::string images = "<div>";
  // Even turns add a remote image and odd turns one without a source, so 15000 of the 30000 are
  // counted as blocked.
  for (int i = 0; i < 30000; ++i) images += i % 2 ? "<img>" : "<img src=\"https://t/x.png\">";
  auto [html, blocked] = html::sanitize_email_html(images + "</div>", false);
  EXPECT_EQ(blocked, 15000);
  EXPECT_EQ(html.rfind("<div><span", 0), 0u);
}

// Ordinary sloppy markup keeps its shape and is not cut.
TEST(HtmlPrescan, SloppyMarkupIsNotDegraded) {
  // Each new <p>, <td>, <tr> or <li> closes the one before it, so 2000 unclosed tags become
  // siblings. In the table case text sits at depth 6: table, tbody, tr, td, font, text.
  std::string paragraphs = "<div>" + repeat("<p>para", 2000) + "</div>";
  std::string cells = "<table>" + repeat("<tr><td><font face=a>c<td>d", 2000) + "</table>";
  std::string items = "<ul>" + repeat("<li><b>i", 2000) + "</ul>";
  for (const auto& html : {paragraphs, cells, items}) {
    auto pre = prescan_html(html);
    EXPECT_FALSE(pre.degraded) << html.substr(0, 40);
    EXPECT_LE(parsed_depth(html), 8u) << html.substr(0, 40);
  }
}

// Where tags, comments and raw text begin and end; the output is what the
// parser gets (elements still open at the end are closed by the parser).
TEST(HtmlPrescan, TokenizesLikeABrowser) {
  struct Case {
    const char* in;
    const char* html;
    std::vector<std::string> styles;
  } cases[] = {
      {"<p class=a class=b CLASS=c id='1' x=\"2\" y=z>t</p>", "<p class=\"a\" id=\"1\" x=\"2\" y=\"z\">t</p>", {}},
      {"<DIV\nStyle=\"a:b\">x</dIv>", "<div style=\"a:b\">x</div>", {}},
      {"<style>a{}</STYLE >b<style media=x>c{}</style", "b", {"a{}", "c{}"}},
      {"<style>/* </style> */</style>", " */", {"/* "}},
      {"<script>if (a</b) x()</script >after", "after", {}},
      {"<script><!--</script>-->", "-->", {}},
      {"a < b <3 </ c", "a &lt; b &lt;3 ", {}},
      {"<!--a--!>b<!-->c<!--->d<!---->e<!-- never", "bcde", {}},
      {"<![CDATA[x]]>y<svg><![CDATA[<b>&]]></svg>", "y&lt;b>&amp;", {}},
      {"<textarea><b>&amp;</textarea>", "&lt;b>&amp;", {}},
      {"<xmp><b>&amp;</xmp>", "&lt;b>&amp;amp;", {}},
      {"<img src=x\"y onerror=z/>", "<img src=\"x&quot;y\" onerror=\"z/\">", {}},
      {"<br/><o:p/><div/>t", "<br><o:p></o:p><div>t", {}},
      {"</br></p></nope>", "<br><p></p>", {}},
      {"<b>x</i>y</b>", "<b>xy</b>", {}},
      {"<b><div>x</b>y</div>", "<b><div>xy</div>", {}},
      {"<div><span>x</div>", "<div><span>x</span></div>", {}},
      {"<td>x</td><tr>y", "xy", {}},
      {"<table><td>a", "<table><tbody><tr><td>a", {}},
  };
  for (const auto& c : cases) {
    // Style text is taken out of the markup and collected in source order: the row with two blocks
    // leaves "b" in `html` and "a{}", "c{}" in `styles`.
    auto pre = prescan_html(c.in);
    EXPECT_EQ(pre.html, c.html) << c.in;
    EXPECT_EQ(pre.styles, c.styles) << c.in;
  }
}
