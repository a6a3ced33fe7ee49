// Writes a tree of the mail HTML module back to markup. Internal to the module.
//
// The output is well formed and reads back through an HTML5 parser as the same
// tree: text and attribute values are escaped (& < > and, in values, "), so no
// markup can be smuggled through them whatever the context; void elements have
// no end tag; a newline opening a <pre>, <listing> or <textarea> is doubled
// because the parser drops the first one. The one raw-text element written
// verbatim is <style>, whose content the caller guarantees holds no "</".
#pragma once
#include <string>

#include "html/html_dom.hpp"

namespace velmo::html {

// The markup of `root`'s children (root itself is the fragment, not written).
std::string serialize_children(const Node& root);

}  // namespace velmo::html
