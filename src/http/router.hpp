// The route table. Each router module adds its rows with register_routes(Router&);
// the service joins the modules in a fixed order and the first row whose method
// and path pattern match wins, so the order of registration is the precedence.
//
// Patterns are literal segments and parameters: "/api/accounts/{account_id}" matches
// one non-empty segment; "{name:path}" as the last segment matches the rest of the
// path. A HEAD request matches GET rows.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace velmo::http {

using Handler = std::function<void(Request&, Response&)>;

class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void put(std::string_view pattern, Handler h) { add("PUT", pattern, std::move(h)); }
  void patch(std::string_view pattern, Handler h) { add("PATCH", pattern, std::move(h)); }
  void del(std::string_view pattern, Handler h) { add("DELETE", pattern, std::move(h)); }

  // The handler of the first row matching method and path, with the path
  // parameters written into req.path_params; nullptr when none matches.
  const Handler* match(Request& req) const;
  size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    enum Kind { literal, param, rest } kind = literal;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };
  static bool _match_path(const Route& route, const std::vector<std::string_view>& parts,
                          std::map<std::string, std::string>* params, std::string_view path);
  std::vector<Route> routes_;
};

}  // namespace velmo::http
