// Route table matching: a linear walk over every row that keeps the most
// specific match. A few hundred rows of segment comparisons cost microseconds,
// far below a request's other work.
#include "http/router.hpp"

#include <stdexcept>

namespace velmo::http {
namespace {

// The parts are views into `path`, which must outlive them. A trailing slash gives an empty last
// part: "/a/" splits into "a" and "", and "/" into a single "". That is why the loop runs while
// start equals the size.
std::vector<std::string_view> _split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 1;  // paths begin with '/'
  while (start <= path.size()) {
    size_t pos = path.find('/', start);
    if (pos == std::string_view::npos) pos = path.size();
    parts.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

}  // namespace

// Parses the pattern once, so that find() compares ready-made segments. A pattern without a
// leading slash throws before the table changes.
void Router::add(std::string method, std::string_view pattern, Handler handler, RouteFlags flags) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /");
  std::vector<Segment> segments;
  for (auto part : _split_path(pattern)) {
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      // "{name:path}" becomes a rest segment called "name". The size test demands a name before
      // the suffix, so "{:path}" is an ordinary parameter.
      if (inner.size() > 5 && inner.substr(inner.size() - 5) == ":path") {
        seg.kind = Segment::rest;
        seg.text = std::string(inner.substr(0, inner.size() - 5));
      } else {
        seg.kind = Segment::param;
        seg.text = std::string(inner);
      }
    } else {
      seg.text = std::string(part);
    }
    segments.push_back(std::move(seg));
  }
  // Worked out before the next statement moves `method` away.
  Access access = flags.access.value_or(method == "GET" || method == "HEAD" ? Access::read : Access::write);
  rows_.push_back(RouteRow{std::move(method), std::string(pattern), std::move(handler), flags.surface, flags.scope,
                           access, flags.summary ? flags.summary : "", std::move(flags.params), flags.tool});
  // Pushed together with the row, since find() uses one index for both vectors.
  segments_.push_back(std::move(segments));
}

// Uses the same brace test as add() and cuts at the first ':', so "{name:path}" gives "name".
std::vector<std::string> Router::path_params(std::string_view pattern) {
  std::vector<std::string> out;
  for (auto part : _split_path(pattern)) {
    if (part.size() < 2 || part.front() != '{' || part.back() != '}') continue;
    std::string_view inner = part.substr(1, part.size() - 2);
    out.emplace_back(inner.substr(0, inner.find(':')));
  }
  return out;
}

const char* scope_name(Scope scope) {
  switch (scope) {
    case Scope::read: return "read";
    case Scope::write: return "write";
    case Scope::send: return "send";
    case Scope::agent: return "agent";
    case Scope::none:
    case Scope::any: break;
  }
  return "";
}

// With null `params` this only tests. Otherwise values are written as segments match, so a failed
// match can leave some behind.
bool Router::_match_path(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts,
                         std::map<std::string, std::string>* params, std::string_view path) {
  size_t offset = 1;  // position of parts[i] inside path
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    // Takes the remaining text, slashes included, and ends the match: "/files/{p:path}" on
    // "/files/a/b" has offset 7 and captures "a/b". "/files/" captures an empty string, while
    // "/files" has no part left and fails.
    if (seg.kind == Segment::rest) {
      if (i >= parts.size()) return false;
      if (params) (*params)[seg.text] = std::string(path.substr(offset));
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Segment::literal) {
      if (parts[i] != seg.text) return false;
    } else {
      if (parts[i].empty()) return false;
      if (params) (*params)[seg.text] = std::string(parts[i]);
    }
    offset += parts[i].size() + 1;
  }
  // Rejects paths with parts left over, such as "/api/emails/" against "/api/emails".
  return parts.size() == segs.size();
}

bool Router::_more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Depends on the order of the enumerators in Segment::Kind; reordering them changes which row
    // wins.
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;  // literal < param < rest
  }
  return false;  // the same shape: the earlier row stays
}

const RouteRow* Router::find(Request& req) const {
  if (req.path.empty() || req.path.front() != '/') return nullptr;
  auto parts = _split_path(req.path);
  // HEAD is looked up as GET. The reference keeps the temporary string alive until the function
  // returns.
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  // An index one past the last row means no match yet.
  size_t best = rows_.size();
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].method != method || !_match_path(segments_[i], parts, nullptr, req.path)) continue;
    if (best == rows_.size() || _more_specific(segments_[i], segments_[best])) best = i;
  }
  if (best == rows_.size()) return nullptr;
  // Only the winner's parameters are extracted, into a fresh map that replaces the request's old
  // one. When nothing matches, req.path_params stays untouched.
  std::map<std::string, std::string> params;
  _match_path(segments_[best], parts, &params, req.path);
  req.path_params = std::move(params);
  // Points into rows_, so a later add() may invalidate it.
  return &rows_[best];
}

// Fills req.path_params as find() does, and the handler pointer lasts only as long as the row's.
const Handler* Router::match(Request& req) const {
  const RouteRow* row = find(req);
  return row ? &row->handler : nullptr;
}

}  // namespace velmo::http
