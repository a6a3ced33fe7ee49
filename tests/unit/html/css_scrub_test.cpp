#include <gtest/gtest.h>

#include "html/css_scrub.hpp"

using velmo::html::scrub_remote_css;

TEST(CssScrub, RemovesEveryRemoteReference) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"background:url(https://x/a.png)", "background:none"},
      {"background:url('https://x/a.png') no-repeat", "background:none no-repeat"},
      {"background:URL( \"http://x\" )", "background:none"},
      {"background:url(//x/a.png)", "background:none"},
      {"background:url(data:image/png;base64,AA)", "background:url(data:image/png;base64,AA)"},
      {"background:url( 'DATA:image/png,x' )", "background:url( 'DATA:image/png,x' )"},
      {"@import url(x.css);p{color:red}", "p{color:red}"},
      {"@IMPORT \"x.css\" screen;p{}", "p{}"},
      {"@import 'a;b.css';p{}", "p{}"},
      {"a{} @import x", "a{} "},
      {"@importx{}", "@importx{}"},
      // A removal never joins its neighbours into a new reference.
      {"u@import x;rl(https://y)", "u rl(https://y)"},
      {"@@import x;import 'y';", "@ import 'y';"},
      // Escapes are part of the name, as the browser reads them.
      {"background:u\\72l(https://x)", "background:none"},
      {"background:\\75 rl(https://x)", "background:none"},
      {"@\\69mport 'x';a{}", "a{}"},
      // image-set() fetches its strings too.
      {"background-image:image-set(\"https://x/a.png\" 1x)", "background-image:image-set(none 1x)"},
      {"background-image:-webkit-image-set(url(https://x) 1x, 'data:image/png,A' 2x)",
       "background-image:-webkit-image-set(none 1x, 'data:image/png,A' 2x)"},
      {"@media print{a{background:url(x.png)}}", "@media print{a{background:none}}"},
      {"@font-face{src:url(https://f/x.woff) format('woff')}", "@font-face{src:none format('woff')}"},
      {"background:url(https://x", "background:none"},
      // Not references: other names, strings, comments.
      {"background:xurl(https://x)", "background:xurl(https://x)"},
      {"content:\"url(https://x)\"", "content:\"url(https://x)\""},
      // Comments lose their text: written into <style>, "</*" becomes "<\\/*",
      // which no longer opens a comment, so what it hid would come alive.
      {"/* url(https://x) @import 'y'; */color:red", "/**/color:red"},
      {"a{}</*url(https://x)", "a{}</**/"},
      {"u/**/rl(https://x)", "u/**/rl(https://x)"},
      {"max-width:1px;color:#fff", "max-width:1px;color:#fff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_remote_css(c.in), c.out) << c.in;
}
