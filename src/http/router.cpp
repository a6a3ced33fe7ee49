// Route table matching: a linear walk in registration order. A few hundred rows
// of segment comparisons cost microseconds, far below a request's other work.
#include "http/router.hpp"

#include <stdexcept>

namespace velmo::http {
namespace {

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

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /");
  Route route{std::move(method), std::string(pattern), {}, std::move(handler)};
  for (auto part : _split_path(pattern)) {
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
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
    route.segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(route));
}

bool Router::_match_path(const Route& route, const std::vector<std::string_view>& parts,
                         std::map<std::string, std::string>* params, std::string_view path) {
  const auto& segs = route.segments;
  size_t offset = 1;  // position of parts[i] inside path
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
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
  return parts.size() == segs.size();
}

const Handler* Router::match(Request& req) const {
  if (req.path.empty() || req.path.front() != '/') return nullptr;
  auto parts = _split_path(req.path);
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    std::map<std::string, std::string> params;
    if (_match_path(route, parts, &params, req.path)) {
      req.path_params = std::move(params);
      return &route.handler;
    }
  }
  return nullptr;
}

}  // namespace velmo::http
