/*
 * Tests how received mail is made ready for display: remote images and CSS references, style
 * blocks, link targets and inline images. `sanitize_email_html` returns the markup together with
 * the number of remote images it blocked, and its second argument decides whether remote content
 * is let through. An optional map turns `cid:` references into data URLs read from files. Most
 * checks compare whole strings, so a change in attribute order or placeholder style shows up here.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "html/mail_html.hpp"
#include "support/temp_dir.hpp"
#include "unit/html/html_oracle.hpp"

using namespace velmo;
using html::sanitize_email_html;

namespace {

// Has to match the replacement for a blocked image byte for byte, including the order of the style
// properties.
const std::string PLACEHOLDER =
    "<span style=\"display:inline-block;padding:2px 8px;border:1px dashed #c4b5fd;border-radius:6px;"
    "color:#6d28d9;font-size:12px;background:#f5f3ff\">[外部图片已拦截]</span>";

// Short forms for the two policies, true letting remote content load and false blocking it. Both
// drop the count, so tests that need it call the sanitizer directly.
std::string shown(const std::string& html) { return sanitize_email_html(html, true).first; }
std::string blocked(const std::string& html) { return sanitize_email_html(html, false).first; }

}  // namespace

TEST(IncomingHtml, RemoteImagesWhenAllowed) {
  // An image whose width or height is tiny is kept but hidden: 1, 1.5 and 2 are hidden here, while
  // 2.5 and 3 are not, and max-width does not count as a size. "display:none" is added to an
  // existing style with a semicolon only if one is missing. Remote images that stay visible get an
  // empty alt when they have none; the relative one does not. An image with no usable source
  // disappears.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<img src=\"https://t/p.gif\" width=\"1\">", "<img src=\"https://t/p.gif\" width=\"1\" style=\"display:none\">"},
      {"<img src=\"https://t/p.gif\" height=\" 02px\">", "<img src=\"https://t/p.gif\" height=\" 02px\" style=\"display:none\">"},
      {"<img src=\"http://t/p.gif\" style=\"border:0; height:2px;\">",
       "<img src=\"http://t/p.gif\" style=\"border:0; height:2px;display:none\">"},
      {"<img src=\"HTTPS://t/p.gif\" style=\"WIDTH : 1.5PX\">",
       "<img src=\"HTTPS://t/p.gif\" style=\"WIDTH : 1.5PX;display:none\">"},
      {"<img src=\"https://t/a.png\" style=\"max-width:1px\">", "<img src=\"https://t/a.png\" style=\"max-width:1px\" alt=\"\">"},
      {"<img src=\"https://t/a.png\" width=\"3\" style=\"height:2.5px\">",
       "<img src=\"https://t/a.png\" width=\"3\" style=\"height:2.5px\" alt=\"\">"},
      {"<img src=\" https://t/a.png \" alt=\"logo\">", "<img src=\" https://t/a.png \" alt=\"logo\">"},
      {"<img src=\"a.png\"><img src=\"//cdn/x.png\">", "<img src=\"a.png\"><img src=\"//cdn/x.png\" alt=\"\">"},
      {"<img><img src=\"\"><img src=\"javascript:x\"><img src=\"data:image/png;base64,AA\">", ""},
  };
  for (const auto& c : cases) {
    auto [html, count] = sanitize_email_html(c.in, true);
    EXPECT_EQ(html, c.out) << c.in;
    // Stays 0 even for the row whose images are all dropped, since the count is about blocked
    // remote images and not about removals.
    EXPECT_EQ(count, 0);
  }
}

TEST(IncomingHtml, RemoteImagesBlocked) {
  auto [html, count] = sanitize_email_html(
      "<p>a<img src=\"https://t/1.png\">b<img src=\"http://t/2.png\" width=\"1\">"
      "<img src=\"data:image/png;base64,AA\"><img src=\"cid:x\"></p>",
      false);
  // Two of the four images are remote. The data: image is removed without being counted, and the
  // cid: one stays because no map was passed.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(html, "<p>a" + PLACEHOLDER + "b" + PLACEHOLDER + "<img src=\"cid:x\"></p>");
  test::expect_clean(html);
  // Every spelling a browser reads as another host is remote; local paths are not.
  for (const char* src : {"//t/x.png", "HTTP:/t/x.png", "https:\\\\t\\x.png", "ht&#9;tp://t/x.png",
                          " h\ntt\rps://t/x.png", "\\/t/x.png"}) {
    auto [out, n] = sanitize_email_html(std::string("<img src=\"") + src + "\">", false);
    EXPECT_EQ(n, 1) << src;
    EXPECT_EQ(out, PLACEHOLDER) << src;
  }
  EXPECT_EQ(blocked("<img src=\"/a.png\"><img src=\"img/b.png\">"), "<img src=\"/a.png\"><img src=\"img/b.png\">");
}

TEST(IncomingHtml, CssRemoteReferences) {
  std::string in =
      "<style>@import url(https://x/a.css); p{background:url(https://x/b.png)}</style>"
      "<div style=\"background:url('https://x/c.png')\">a</div>"
      "<div style=\"background:url(data:image/png;base64,AA)\">b</div>";
  // The @import goes up to and including its semicolon, which leaves the space before "p". The
  // data: reference fetches nothing and is kept in both modes.
  EXPECT_EQ(blocked(in),
            "<style> p{background:none}</style><div style=\"background:none\">a</div>"
            "<div style=\"background:url(data:image/png;base64,AA)\">b</div>");
  // With remote content allowed the CSS comes back unchanged.
  EXPECT_EQ(shown(in),
            "<style>@import url(https://x/a.css); p{background:url(https://x/b.png)}</style>"
            "<div style=\"background:url('https://x/c.png')\">a</div>"
            "<div style=\"background:url(data:image/png;base64,AA)\">b</div>");
}

TEST(IncomingHtml, StyleBlocks) {
  // All blocks in order, the head's included, blank ones skipped; "</" cannot
  // end the re-inserted element.
  std::string in =
      "<html><head><style>a{}</style><style>  </style></head><body><p>x</p>"
      "<style>/* <\\/x> */ b{}</style><style>c{content:\"</p>\"}</style></body></html>";
  std::string out = blocked(in);
  // The blocks are joined by newlines into one element placed before the body. In the last block
  // "</p>" becomes "<\/p>", which CSS reads as the same string because the backslash just escapes
  // the slash.
  EXPECT_EQ(out, "<style>a{}\n/**/ b{}\nc{content:\"<\\/p>\"}</style><p>x</p>");
  test::expect_clean(out);
  EXPECT_EQ(blocked("<style> </style><p>x</p>"), "<p>x</p>");
  // A block hidden in a comment is a comment.
  EXPECT_EQ(blocked("<!-- <style>a{}</style> --><p>x</p>"), "<p>x</p>");
}

TEST(IncomingHtml, LinksOpenANewWindow) {
  struct Case {
    const char* href;
    bool blank;
  } cases[] = {{"https://x", true}, {"HTTP://x", true}, {" //x/y", true}, {"mailto:a@b", false},
               {"#top", false},     {"page.html", false}};
  for (const auto& c : cases) {
    std::string out = shown(std::string("<a href=\"") + c.href + "\" target=\"_self\">l</a>");
    // The input always carries target="_self", so a match proves the sanitizer wrote "_blank". For
    // the other links the test asks only that "_blank" is absent.
    EXPECT_EQ(out.find("target=\"_blank\"") != std::string::npos, c.blank) << c.href << " " << out;
  }
}

TEST(IncomingHtml, InlineImages) {
  test::TempDir dir;
  auto write = [&](const char* name, size_t size) {
    auto p = dir.path() / name;
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the sanitizer reads it.
    std::ofstream(p, std::ios::binary) << std::string(size, 'a');
    return p;
  };
  // These two sit on either side of the limit: exactly the maximum is inlined, one byte more is
  // not.
  auto exact = write("exact.png", html::MAX_INLINE_IMAGE_BYTES);
  auto over = write("over.png", html::MAX_INLINE_IMAGE_BYTES + 1);
  auto small = write("small.gif", 3);
  // Keys are the ids without "cid:", and each value pairs a file path with its type. The first
  // type is left empty on purpose of the check below, which still expects image/png.
  html::CidMap map = {{"exact@x", {exact, ""}},
                         {"over@x", {over, "image/png"}},
                         {"small@x", {small, "image/gif"}},
                         {"gone@x", {dir.path() / "missing.png", "image/png"}}};
  auto inline_src = [&](const std::string& src, bool allow) {
    return sanitize_email_html("<img src=\"" + src + "\">", allow, map).first;
  };
  std::string big = inline_src("cid:exact@x", false);
  EXPECT_EQ(big.rfind("<img src=\"data:image/png;base64,YWFh", 0), 0u);
  // Base64 writes 4 characters for every 3 bytes or part of them, so adding 2 before dividing
  // rounds up. The 3-byte file gives (3 + 2) / 3 = 1 group, "YWFh".
  EXPECT_EQ(big.size(), std::string("<img src=\"data:image/png;base64,\">").size() +
                            4 * ((html::MAX_INLINE_IMAGE_BYTES + 2) / 3));
  // The scheme matches in any case, and spaces around the id are ignored.
  EXPECT_EQ(inline_src("CID: small@x ", true), "<img src=\"data:image/gif;base64,YWFh\">");
  // Too large, missing on disk or absent from the map all end the same way: the whole <img> is
  // removed, not left with a broken source.
  EXPECT_EQ(inline_src("cid:over@x", true), "");
  EXPECT_EQ(inline_src("cid:gone@x", true), "");
  EXPECT_EQ(inline_src("cid:unknown@x", false), "");
  // Without a map nothing is looked up and the reference stays.
  EXPECT_EQ(sanitize_email_html("<img src=\"cid:small@x\">", false).first, "<img src=\"cid:small@x\">");
  // An empty id is left as it stands, even though a map was given.
  EXPECT_EQ(inline_src("cid:", false), "<img src=\"cid:\">");
}

TEST(IncomingHtml, CountRemoteImages) {
  struct Case {
    const char* html;
    int count;
  } cases[] = {
      {"<img src=\"http://a/x.png\">", 1},
      {"<IMG ALT=x SRC='HTTPS://a/x.png'>", 1},
      {"<img\n  alt=\"\"\n  src=\"https://a\"><img src='http://b'>", 2},
      {"<img src=http://a/x.png>", 0},
      {"<img src=\"cid:x\"><img src=\"data:image/png,A\"><img src=\"//a/x.png\">", 0},
      {"<img data-src=\"https://a/x.png\">", 1},
      {"<img src=\"https://a\" src=\"https://b\">", 1},
      {"<imgsrc=\"https://a\">", 0},
      {"<img alt=\">\" src=\"https://a\">", 0},
      {"<p>src=\"https://a\"</p>", 0},
      {"", 0},
  };
  // Unlike the blocked count above, this one needs a quoted http or https source, so an unquoted
  // one or "//a/x.png" gives 0. A tag adds at most one, even with two sources, and a ">" inside a
  // quoted alt ends the tag for this count.
  for (const auto& c : cases) EXPECT_EQ(html::count_remote_images(c.html), c.count) << c.html;
}

TEST(IncomingHtml, EmptyInput) {
  EXPECT_EQ(sanitize_email_html("", false), std::make_pair(std::string(), 0));
  // White space alone is passed through and not trimmed.
  EXPECT_EQ(sanitize_email_html("   ", true).first, "   ");
}
