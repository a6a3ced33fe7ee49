// The tag balancer: a small model of the HTML5 tree builder's stack of open
// elements (WHATWG HTML standard, "Tree construction"), just detailed
// enough to make every close explicit and to bound the depth. Element categories
// ("special", "formatting", the scope boundaries) are the tree builder's, looked
// up by gumbo's tag numbers so that names gumbo does not know are ordinary
// elements here as they are there.
#include "html/html_balance.hpp"

#include <gumbo.h>

#include <array>
#include <initializer_list>

#include "html/html_prescan.hpp"

namespace velmo::html {
namespace {

enum : unsigned {
  SPECIAL = 1u << 0,
  FORMATTING = 1u << 1,
  SCOPE = 1u << 2,         // boundary of the default scope
  BUTTON_SCOPE = 1u << 3,  // added for "in button scope"
  LIST_SCOPE = 1u << 4,    // added for "in list item scope"
  TABLE_SCOPE = 1u << 5,   // the whole boundary set of "in table scope"
  MARKER = 1u << 6,        // pushes a marker onto the list of active formatting elements
  VOID = 1u << 7,
  CLOSES_P = 1u << 8,      // a start tag that closes an open <p> in button scope
  HEADING = 1u << 9,
  TABLE_STRUCTURE = 1u << 10,
  TABLE_CONTEXT = 1u << 11,  // decides how table structure is treated (the insertion mode)
};

using FlagTable = std::array<unsigned, GUMBO_TAG_LAST + 1>;

void _mark(FlagTable& t, unsigned flag, std::initializer_list<GumboTag> tags) {
  for (GumboTag g : tags) t[g] |= flag;
}

const FlagTable& _flags() {
  static const FlagTable table = [] {
    FlagTable t{};
    _mark(t, SPECIAL,
          {GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,
           GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
           GUMBO_TAG_BR, GUMBO_TAG_BUTTON, GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_COL,
           GUMBO_TAG_COLGROUP, GUMBO_TAG_DD, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
           GUMBO_TAG_DT, GUMBO_TAG_EMBED, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
           GUMBO_TAG_FOOTER, GUMBO_TAG_FORM, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_H1, GUMBO_TAG_H2,
           GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEAD, GUMBO_TAG_HEADER,
           GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME, GUMBO_TAG_IMG, GUMBO_TAG_INPUT,
           GUMBO_TAG_ISINDEX, GUMBO_TAG_LI, GUMBO_TAG_LINK, GUMBO_TAG_LISTING, GUMBO_TAG_MAIN,
           GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_MENUITEM, GUMBO_TAG_META, GUMBO_TAG_NAV,
           GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OL,
           GUMBO_TAG_P, GUMBO_TAG_PARAM, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE, GUMBO_TAG_SCRIPT,
           GUMBO_TAG_SECTION, GUMBO_TAG_SELECT, GUMBO_TAG_SOURCE, GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY,
           GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA,
           GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR, GUMBO_TAG_TRACK,
           GUMBO_TAG_UL, GUMBO_TAG_WBR, GUMBO_TAG_XMP});
    _mark(t, FORMATTING,
          {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I,
           GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,
           GUMBO_TAG_U});
    _mark(t, SCOPE | MARKER,
          {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE,
           GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
    _mark(t, SCOPE, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE});
    _mark(t, BUTTON_SCOPE, {GUMBO_TAG_BUTTON});
    _mark(t, LIST_SCOPE, {GUMBO_TAG_OL, GUMBO_TAG_UL});
    _mark(t, TABLE_SCOPE, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE});
    _mark(t, VOID,
          {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR, GUMBO_TAG_COL,
           GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE, GUMBO_TAG_IMG, GUMBO_TAG_INPUT,
           GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,
           GUMBO_TAG_TRACK, GUMBO_TAG_WBR});
    _mark(t, CLOSES_P,
          {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
           GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET,
           GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP,
           GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION,
           GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4,
           GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM, GUMBO_TAG_HR,
           GUMBO_TAG_TABLE, GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT});
    _mark(t, HEADING, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
    _mark(t, TABLE_STRUCTURE,
          {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
           GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH});
    _mark(t, TABLE_CONTEXT,
          {GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,
           GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_SELECT});
    // Nothing is known about names gumbo does not know.
    t[GUMBO_TAG_UNKNOWN] = 0;
    t[GUMBO_TAG_LAST] = 0;
    return t;
  }();
  return table;
}

unsigned _f(int tag) { return _flags()[static_cast<size_t>(tag)]; }

int _tag_of(std::string_view name) { return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())); }

bool _is_section(int tag) { return tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT; }

// Attribute values are written raw inside double quotes: character references
// stay for the parser to decode, only the characters that would end or confuse
// the quoted value are replaced by references that decode to themselves.
void _append_value(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

}  // namespace

bool TagBalancer::_same(const Open& e, int tag, std::string_view name) const {
  return e.tag == tag && (tag != GUMBO_TAG_UNKNOWN || e.name == name);
}

// Index of the nearest open element `tag` reachable from the top without
// crossing an element with one of `boundary_flag`, or -1.
long TagBalancer::_find_in_scope(int tag, std::string_view name, unsigned boundary_flag) const {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (_same(stack_[i], tag, name)) return static_cast<long>(i);
    if (_f(stack_[i].tag) & boundary_flag) return -1;
  }
  return -1;
}

long TagBalancer::_table_context() const {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (_f(stack_[i].tag) & TABLE_CONTEXT) return static_cast<long>(i);
  }
  return -1;
}

void TagBalancer::_write_start(std::string_view name, const RawAttributes& attrs) {
  out_ += '<';
  out_ += name;
  for (const auto& [k, v] : attrs) {
    out_ += ' ';
    out_ += k;
    out_ += "=\"";
    _append_value(out_, v);
    out_ += '"';
  }
  out_ += '>';
  ++tags_written_;
}

void TagBalancer::_write_end(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
  ++tags_written_;
}

void TagBalancer::_drop(std::string_view name) {
  ++dropped_[std::string(name)];
  degraded_ = true;
}

void TagBalancer::_close_to(size_t index) {
  while (stack_.size() > index) {
    _write_end(stack_.back().name);
    stack_.pop_back();
  }
}

void TagBalancer::_close_above(size_t index) { _close_to(index + 1); }

void TagBalancer::_close_p_in_button_scope() {
  long p = _find_in_scope(GUMBO_TAG_P, "p", SCOPE | BUTTON_SCOPE);
  if (p >= 0) _close_to(static_cast<size_t>(p));
}

bool TagBalancer::_open(int tag, std::string_view name, const RawAttributes& attrs) {
  if (stack_.size() >= MAX_NESTING_DEPTH) {
    _drop(name);
    return false;
  }
  _write_start(name, attrs);
  stack_.push_back({tag, std::string(name)});
  return true;
}

// <li>, <dd>, <dt>: an open sibling item is closed unless a special element other
// than address, div and p stands between.
void TagBalancer::_list_item_start(int tag) {
  for (size_t i = stack_.size(); i-- > 0;) {
    int t = stack_[i].tag;
    bool item = tag == GUMBO_TAG_LI ? t == GUMBO_TAG_LI : (t == GUMBO_TAG_DD || t == GUMBO_TAG_DT);
    if (item) {
      _close_to(i);
      return;
    }
    if ((_f(t) & SPECIAL) && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P) return;
  }
}

// caption, colgroup, col, tbody, thead, tfoot, tr, td, th: placed by the element
// that decides the parser's table insertion mode, with the missing levels written
// out; the parser ignores them outside a table.
void TagBalancer::_table_structure_start(int tag, std::string_view name, const RawAttributes& attrs) {
  static const RawAttributes none;
  bool cell = tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
  for (int round = 0; round < 8; ++round) {
    long ctx = _table_context();
    if (ctx < 0) return;
    size_t c = static_cast<size_t>(ctx);
    int ct = stack_[c].tag;
    if (ct == GUMBO_TAG_SELECT) return;
    if (ct == GUMBO_TAG_TEMPLATE && c + 1 != stack_.size()) return;  // the template's content is in body mode
    if (ct == GUMBO_TAG_CAPTION || ct == GUMBO_TAG_TD || ct == GUMBO_TAG_TH) {
      _close_to(c);
      continue;
    }
    if (ct == GUMBO_TAG_COLGROUP && tag != GUMBO_TAG_COL) {
      _close_to(c);
      continue;
    }
    if (ct == GUMBO_TAG_TR && !cell) {
      _close_to(c);
      continue;
    }
    if (_is_section(ct) && !cell && tag != GUMBO_TAG_TR) {
      _close_to(c);
      continue;
    }
    _close_above(c);
    // The levels the parser would insert itself, written out.
    std::vector<std::pair<int, std::string_view>> levels;
    if (ct == GUMBO_TAG_TABLE) {
      if (tag == GUMBO_TAG_COL) levels.emplace_back(GUMBO_TAG_COLGROUP, "colgroup");
      if (tag == GUMBO_TAG_TR || cell) levels.emplace_back(GUMBO_TAG_TBODY, "tbody");
    }
    if ((ct == GUMBO_TAG_TABLE || _is_section(ct)) && cell) levels.emplace_back(GUMBO_TAG_TR, "tr");
    bool is_void = tag == GUMBO_TAG_COL;
    if (stack_.size() + levels.size() + (is_void ? 0 : 1) > MAX_NESTING_DEPTH) {
      if (!is_void) _drop(name);
      degraded_ = true;
      return;
    }
    for (const auto& [t, n] : levels) _open(t, n, none);
    if (is_void) {
      _write_start(name, attrs);
    } else {
      _open(tag, name, attrs);
    }
    return;
  }
}

void TagBalancer::start_tag(std::string_view name, const RawAttributes& attrs, bool self_closing) {
  int tag = _tag_of(name);
  unsigned f = _f(tag);
  if (tags_written_ >= MAX_TAGS) {
    if (!(f & VOID) && !(tag == GUMBO_TAG_UNKNOWN && self_closing)) _drop(name);
    degraded_ = true;
    return;
  }
  if (f & TABLE_STRUCTURE) {
    _table_structure_start(tag, name, attrs);
    return;
  }
  if (tag == GUMBO_TAG_TABLE) {
    // A table directly in a table (not in a cell) closes the open one first.
    long ctx = _table_context();
    if (ctx >= 0) {
      int ct = stack_[static_cast<size_t>(ctx)].tag;
      if (ct == GUMBO_TAG_TABLE || ct == GUMBO_TAG_TR || ct == GUMBO_TAG_COLGROUP || _is_section(ct)) {
        long t = _find_in_scope(GUMBO_TAG_TABLE, "table", TABLE_SCOPE);
        if (t >= 0) _close_to(static_cast<size_t>(t));
      }
    }
  }
  if (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) _list_item_start(tag);
  if (f & CLOSES_P) _close_p_in_button_scope();
  if ((f & HEADING) && !stack_.empty() && (_f(stack_.back().tag) & HEADING)) _close_to(stack_.size() - 1);
  if (tag == GUMBO_TAG_BUTTON) {
    long b = _find_in_scope(GUMBO_TAG_BUTTON, name, SCOPE);
    if (b >= 0) _close_to(static_cast<size_t>(b));
  }
  if (tag == GUMBO_TAG_A || tag == GUMBO_TAG_NOBR) {
    // An open <a> (or <nobr>) is closed by the next one when nothing special
    // stands between; otherwise the parser re-parents without changing depth.
    for (size_t i = stack_.size(); i-- > 0;) {
      unsigned fi = _f(stack_[i].tag);
      if (stack_[i].tag == tag) {
        _close_to(i);
        break;
      }
      if (fi & (SPECIAL | MARKER)) break;
    }
  }
  if ((tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) && !stack_.empty() &&
      stack_.back().tag == GUMBO_TAG_OPTION) {
    _close_to(stack_.size() - 1);
  }
  if (f & VOID) {
    _write_start(tag == GUMBO_TAG_IMAGE ? std::string_view("img") : name, attrs);
    return;
  }
  if (self_closing && tag == GUMBO_TAG_UNKNOWN) {
    // <o:p/>, <path/>: an element of another vocabulary written empty.
    _write_start(name, attrs);
    _write_end(name);
    return;
  }
  _open(tag, name, attrs);
}

void TagBalancer::end_tag(std::string_view name) {
  if (auto it = dropped_.find(std::string(name)); it != dropped_.end() && it->second > 0) {
    --it->second;
    return;
  }
  int tag = _tag_of(name);
  unsigned f = _f(tag);
  long at = -1;
  if (tag == GUMBO_TAG_BR) {
    // </br> is a <br> to the parser.
    static const RawAttributes none;
    _write_start("br", none);
    return;
  }
  if (tag == GUMBO_TAG_P) {
    at = _find_in_scope(tag, name, SCOPE | BUTTON_SCOPE);
    if (at < 0) {
      // A stray </p> makes an empty paragraph.
      _write_start("p", {});
      _write_end("p");
      return;
    }
  } else if (tag == GUMBO_TAG_LI) {
    at = _find_in_scope(tag, name, SCOPE | LIST_SCOPE);
  } else if (f & HEADING) {
    for (size_t i = stack_.size(); i-- > 0;) {
      unsigned fi = _f(stack_[i].tag);
      if (fi & HEADING) {
        at = static_cast<long>(i);
        break;
      }
      if (fi & SCOPE) break;
    }
  } else if ((f & TABLE_STRUCTURE) || tag == GUMBO_TAG_TABLE) {
    at = _find_in_scope(tag, name, TABLE_SCOPE);
  } else if (f & FORMATTING) {
    // Closed only when nothing special stands above it; with a block opened
    // inside (<b><div></b>) the parser would re-parent, so the tag is dropped.
    for (size_t i = stack_.size(); i-- > 0;) {
      if (_same(stack_[i], tag, name)) {
        at = static_cast<long>(i);
        break;
      }
      if (_f(stack_[i].tag) & (SPECIAL | MARKER)) break;
    }
  } else if (f & SPECIAL) {
    at = _find_in_scope(tag, name, SCOPE);
  } else {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (_same(stack_[i], tag, name)) {
        at = static_cast<long>(i);
        break;
      }
      if (_f(stack_[i].tag) & SPECIAL) break;
    }
  }
  if (at >= 0) _close_to(static_cast<size_t>(at));
}

}  // namespace velmo::html
