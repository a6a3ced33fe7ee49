// Tree helpers and the walk from gumbo's parse tree to ours. The walk keeps an
// explicit stack instead of recursing, so a deep parse tree cannot exhaust the
// thread's stack; elements below MAX_TREE_DEPTH are unwrapped.
#include "html/html_dom.hpp"

#include <gumbo.h>

#include "html/html_prescan.hpp"

namespace velmo::html {
namespace {

// Known tags take gumbo's canonical name. For the rest the name is cut out of the source tag and
// lower-cased, so `<O:P class=x>` gives "o:p". The cut works on a copy of the piece because gumbo
// narrows it in place.
std::string _element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Destroying with the default options is right because parse_prescanned starts from a copy of them
// and leaves the allocator fields alone.
struct GumboOutputDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

}  // namespace

// The pointer leads into `attrs`, so adding or removing attributes can invalidate it.
const std::string* Node::attr(std::string_view attr_name) const {
  for (const auto& [k, v] : attrs) {
    if (k == attr_name) return &v;
  }
  return nullptr;
}

// An existing attribute keeps its position; only a new name goes to the end.
void Node::set_attr(std::string_view attr_name, std::string value) {
  for (auto& [k, v] : attrs) {
    if (k == attr_name) {
      v = std::move(value);
      return;
    }
  }
  attrs.emplace_back(std::string(attr_name), std::move(value));
}

void Node::remove_attr(std::string_view attr_name) {
  std::erase_if(attrs, [&](const auto& a) { return a.first == attr_name; });
}

bool Node::has_ancestor(std::string_view element_name) const {
  for (const Node* p = parent; p; p = p->parent) {
    if (p->is(element_name)) return true;
  }
  return false;
}

Node& Node::append_element(std::string element_name) {
  return insert(children.size(), make_element(std::move(element_name)));
}

// Text next to text is merged, so "a<!-- x -->b" becomes the single node "ab" once the comment is
// skipped.
void Node::append_text(std::string_view t) {
  if (t.empty()) return;
  if (!children.empty() && children.back()->kind == Kind::text) {
    children.back()->text.append(t);
    return;
  }
  insert(children.size(), make_text(std::string(t)));
}

// `index` may be at most children.size(). The reference outlives the move, since only the owning
// pointer changes hands, not the node.
Node& Node::insert(size_t index, std::unique_ptr<Node> child) {
  child->parent = this;
  Node& ref = *child;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  return ref;
}

std::unique_ptr<Node> make_element(std::string name) {
  auto n = std::make_unique<Node>();
  n->name = std::move(name);
  return n;
}

std::unique_ptr<Node> make_text(std::string text) {
  auto n = std::make_unique<Node>();
  n->kind = Node::Kind::text;
  n->text = std::move(text);
  return n;
}

std::unique_ptr<Node> parse_prescanned(const std::string& markup, const ElementPolicy& policy) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Each recorded parse error copies the stack of open elements: unbounded, that
  // is quadratic memory in the nesting depth. The errors are of no use here.
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, GumboOutputDeleter> out(
      gumbo_parse_with_options(&options, markup.data(), markup.size()));

  // A nameless root takes the place of gumbo's own root element, whose children are the fragment's
  // content.
  auto root = make_element("");
  struct Frame {
    const GumboVector* kids;
    unsigned next;
    Node* parent;
    size_t depth;
  };
  std::vector<Frame> stack;
  stack.push_back({&out->root->v.element.children, 0, root.get(), 0});
  std::vector<std::pair<std::string, std::string>> attrs;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(f.kids->data[f.next++]);
    // Copied out of the frame because a push_back below may reallocate the stack and leave `f`
    // dangling.
    Node* parent = f.parent;
    size_t depth = f.depth;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        parent->append_text(node->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = node->v.element;
        attrs.clear();
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          attrs.emplace_back(a->name, a->value);
        }
        // Built before the policy runs, so that the policy can fill in its attributes; it is
        // discarded when the element is dropped or unwrapped.
        auto candidate = make_element(_element_name(e));
        Disposition d = policy(candidate->name, e.tag_namespace == GUMBO_NAMESPACE_HTML, attrs, *candidate);
        // No frame is pushed, so the whole subtree disappears with the element.
        if (d == Disposition::drop) break;
        // The root's children have depth 0, so with a limit of 3 elements at depths 0, 1 and 2 are
        // kept and deeper ones unwrapped.
        if (d == Disposition::keep && depth < MAX_TREE_DEPTH) {
          Node& kept = parent->insert(parent->children.size(), std::move(candidate));
          stack.push_back({&e.children, 0, &kept, depth + 1});
        } else {
          // Unwrapping: the children join the current parent at the same depth, in the element's
          // place.
          stack.push_back({&e.children, 0, parent, depth});
        }
        break;
      }
      default:  // comments, and the document node, which does not occur in a fragment
        break;
    }
  }
  return root;
}

std::unique_ptr<Node> parse_fragment(std::string_view html) {
  Prescanned pre = prescan_html(html);
  return parse_prescanned(pre.html, [](std::string_view, bool, const auto& attrs, Node& out) {
    out.attrs = attrs;
    return Disposition::keep;
  });
}

namespace {
// Pre-order: `fn` may change the visited node's own children, which are walked afterwards, but
// must not add or remove its siblings, as that would invalidate the loop.
void _walk(Node& n, const std::function<void(Node&)>& fn) {
  for (auto& c : n.children) {
    if (c->kind != Node::Kind::element) continue;
    fn(*c);
    _walk(*c, fn);
  }
}
}  // namespace

void for_each_element(Node& root, const std::function<void(Node&)>& fn) { _walk(root, fn); }

// An empty result keeps the child and descends into it, a null node removes it, and any other node
// replaces it without being edited in turn. Text nodes are offered too. Children already kept have
// been moved out of root.children, so `edit` must not look at earlier siblings there.
void edit_children(Node& root, const std::function<ChildEdit(Node&)>& edit) {
  std::vector<std::unique_ptr<Node>> kept;
  kept.reserve(root.children.size());
  for (auto& child : root.children) {
    ChildEdit e = edit(*child);
    if (!e) {
      edit_children(*child, edit);
      kept.push_back(std::move(child));
    } else if (*e) {
      (*e)->parent = &root;
      kept.push_back(std::move(*e));
    }
  }
  root.children = std::move(kept);
}

// Non-owning pointers in document order, the root excluded; removing a matched node from the tree
// also invalidates matches nested inside it.
std::vector<Node*> elements_named(Node& root, std::string_view name) {
  std::vector<Node*> found;
  for_each_element(root, [&](Node& n) {
    if (n.name == name) found.push_back(&n);
  });
  return found;
}

}  // namespace velmo::html
