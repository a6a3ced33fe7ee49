// Removal of remote references from CSS, for mail shown with remote images
// blocked. Internal to the mail HTML module.
//
// Everything by which CSS can make the browser fetch something goes: an @import
// rule is removed up to and including its ';' (or to the end; a space stays where
// its neighbours would otherwise join into a name), a url(...) becomes
// the word `none` unless its target begins with "data:", and so does a string
// given directly to image-set() or -webkit-image-set(), which Chromium also
// fetches. The text is read as a CSS tokenizer reads it
// (https://www.w3.org/TR/css-syntax-3/#tokenization): escapes in names count
// (u\72l( is url(), @\69mport is @import), comments and strings are skipped as
// units, and everything else is copied unchanged.
// Pure function; any thread.
#pragma once
#include <string>
#include <string_view>

namespace velmo::html {

std::string scrub_remote_css(std::string_view css);

}  // namespace velmo::html
