// A small mutable tree of elements and text for the mail HTML module, built from
// gumbo's HTML5 parse of prescanned markup. Internal to the module.
//
// Nodes own their children; `parent` points back and is kept right by the
// helpers here. Element names are lower case; attribute values are decoded text.
// The tree is never deeper than MAX_TREE_DEPTH (elements below that are
// unwrapped when it is built), so recursive walks over it are safe.
// A tree belongs to one thread.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::html {

inline constexpr size_t MAX_TREE_DEPTH = 1024;

struct Node {
  enum class Kind : unsigned char { element, text };

  Kind kind = Kind::element;
  std::string name;  // element name; empty for the root of a fragment
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // text nodes
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  bool is(std::string_view element_name) const { return kind == Kind::element && name == element_name; }
  const std::string* attr(std::string_view attr_name) const;
  void set_attr(std::string_view attr_name, std::string value);  // replaces or appends
  void remove_attr(std::string_view attr_name);
  bool has_ancestor(std::string_view element_name) const;

  Node& append_element(std::string element_name);
  void append_text(std::string_view t);  // merges with a trailing text child
  // Inserts `child` at position `index` of this node's children.
  Node& insert(size_t index, std::unique_ptr<Node> child);
};

std::unique_ptr<Node> make_element(std::string name);
std::unique_ptr<Node> make_text(std::string text);

// What becomes of a parsed element when the tree is built.
enum class Disposition {
  keep,    // kept with the attributes the policy put into the new node
  unwrap,  // dropped, its content kept in its place
  drop,    // dropped with its content
};

// Decides for one parsed element. `name` is the element's lower-case name,
// `html_namespace` false for elements gumbo placed in another namespace, `attrs`
// its attributes (decoded); the policy copies the ones it keeps into `out`.
using ElementPolicy = std::function<Disposition(std::string_view name, bool html_namespace,
                                                const std::vector<std::pair<std::string, std::string>>& attrs,
                                                Node& out)>;

// Parses markup that went through prescan_html as a fragment in a <div> and
// builds the tree under a fragment root, asking `policy` about every element.
// Comments are dropped.
std::unique_ptr<Node> parse_prescanned(const std::string& markup, const ElementPolicy& policy);

// Prescans and parses any HTML into a tree that keeps every element and
// attribute the parser produced (for re-styling and text extraction).
std::unique_ptr<Node> parse_fragment(std::string_view html);

// What edit_children does with one node: nothing (std::nullopt), remove it (a
// null pointer) or put the given node in its place.
using ChildEdit = std::optional<std::unique_ptr<Node>>;

// Asks `edit` about every node under `root` in document order and applies the
// answers, in one pass however many nodes change (removing nodes one by one
// from a long list of siblings would take quadratic time). `edit` may change the
// node it is given but not the tree around it; a replacement is not visited.
void edit_children(Node& root, const std::function<ChildEdit(Node&)>& edit);

// Calls `fn` for every element under `root` in document order (pre-order).
// `fn` may change the element's attributes but not the tree's shape.
void for_each_element(Node& root, const std::function<void(Node&)>& fn);
// The elements named `name` under `root`, in document order.
std::vector<Node*> elements_named(Node& root, std::string_view name);

}  // namespace velmo::html
