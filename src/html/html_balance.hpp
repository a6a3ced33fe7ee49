// Keeps the tag stream handed to the HTML5 parser well nested, so that the depth
// of the parser's stack of open elements is known before it runs. Internal to
// the mail HTML module; used by html_prescan.
//
// The balancer keeps its own stack of open elements and writes tags into the
// output as it goes:
//   - an end tag is written only when its element is open (and reachable under
//     the parser's scope rules); every element above it is closed first with an
//     explicit end tag, so the parser always closes its current node;
//   - the implicit closes of the HTML5 tree builder that matter for depth (a <p>
//     closed by a block, <li>/<dd>/<dt> by a sibling, nested <a>, <button> and
//     <nobr>, headings, <option>, table cells, rows and sections) are made
//     explicit the same way;
//   - table structure is completed explicitly (<tbody>, <tr>, <colgroup>) and
//     table structure outside any table is dropped, as the parser would ignore it;
//   - a start tag that would nest deeper than MAX_NESTING_DEPTH is dropped, and
//     so is the end tag that closes it.
// With every close explicit, formatting elements the parser reconstructs stand in
// for elements still open here, so the parser's depth never exceeds this stack's
// (plus its root). Deviation from a browser's tree is limited to mis-nested
// markup: a formatting end tag with a block opened inside it (<b><div></b>) is
// dropped, leaving the formatting open to the end of the block.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmo::html {

using RawAttributes = std::vector<std::pair<std::string, std::string>>;  // names lower-case, values raw

class TagBalancer {
 public:
  // Writes into `out`, which the caller also appends text to.
  explicit TagBalancer(std::string& out) : out_(out) {}

  // `name` is the lower-cased tag name as tokenized.
  void start_tag(std::string_view name, const RawAttributes& attrs, bool self_closing);
  void end_tag(std::string_view name);

  size_t depth() const { return stack_.size(); }
  bool degraded() const { return degraded_; }

 private:
  struct Open {
    int tag;           // gumbo's tag number (GUMBO_TAG_UNKNOWN for names it does not know)
    std::string name;  // lower-case name
  };

  bool _same(const Open& e, int tag, std::string_view name) const;
  long _find_in_scope(int tag, std::string_view name, unsigned boundary_flag) const;
  long _table_context() const;
  void _close_to(size_t index);     // closes stack_[index] and everything above it
  void _close_above(size_t index);  // closes everything above stack_[index]
  void _close_p_in_button_scope();
  void _list_item_start(int tag);
  void _table_structure_start(int tag, std::string_view name, const RawAttributes& attrs);
  bool _open(int tag, std::string_view name, const RawAttributes& attrs);  // false: dropped
  void _write_start(std::string_view name, const RawAttributes& attrs);
  void _write_end(std::string_view name);
  void _drop(std::string_view name);

  std::string& out_;
  std::vector<Open> stack_;
  std::unordered_map<std::string, size_t> dropped_;  // start tags dropped, by name, awaiting their end tags
  size_t tags_written_ = 0;
  bool degraded_ = false;
};

}  // namespace velmo::html
