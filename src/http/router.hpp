// The route table. Each router module adds its rows with register_routes(Router&);
// the service joins the modules in a fixed order. A row is a method, a path
// pattern, a handler and the flags the access check needs: the surface the row
// belongs to (the front end's own API or the external one), the scope an
// external key must hold, and whether the row only reads or also writes.
//
// Patterns are literal segments and parameters: "/api/accounts/{account_id}" matches
// one non-empty segment; "{name:path}" as the last segment matches the rest of the
// path. A HEAD request matches GET rows.
//
// When several rows match a path, the most specific wins: segments are compared
// from the left and at the first place where the rows differ a literal beats a
// parameter, and a parameter beats a rest-of-path. So "/api/emails/search" wins
// over "/api/emails/{email_id}" whichever was added first; only rows with the
// same shape fall back to the order of registration.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace velmo::http {

using Handler = std::function<void(Request&, Response&)>;

enum class Surface { ui, external };
// What an external key must be granted to call a row; `none` for the front
// end's rows, which the local-source guard admits instead, and for the few
// external rows open without a key. `any`: every active key may call the row,
// which checks finer scopes itself (the assistant tool endpoint).
enum class Scope { none, read, write, send, agent, any };
enum class Access { read, write };

// One query or body parameter of an external row, for the published API
// description and the tool schemas made from it. Path parameters come from
// the pattern itself.
struct ParamDoc {
  const char* name = "";
  const char* in = "query";    // "query" or "body"
  const char* type = "string";  // "string", "integer", "boolean", "object", "integer[]", "string[]", "object[]", "file[]"
  bool required = false;
  const char* description = "";
  const char* def = nullptr;  // the default as JSON text
};

struct RouteFlags {
  Surface surface = Surface::ui;
  Scope scope = Scope::none;
  // Unset: GET and HEAD read, every other method writes.
  std::optional<Access> access;
  // External rows: a one-line description, the parameters, and the name of
  // the assistant tool the row also serves as (none: not offered as a tool).
  const char* summary = "";
  std::vector<ParamDoc> params;
  const char* tool = nullptr;
};

struct RouteRow {
  std::string method;  // upper case
  std::string pattern;
  Handler handler;
  Surface surface = Surface::ui;
  Scope scope = Scope::none;
  Access access = Access::read;
  std::string summary;
  std::vector<ParamDoc> params;
  const char* tool = nullptr;
};

// The scope's name as keys hold it ("read", ...); empty for none and any.
const char* scope_name(Scope scope);

class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler, RouteFlags flags = {});
  // Path parameter names of a pattern, in order.
  static std::vector<std::string> path_params(std::string_view pattern);
  void get(std::string_view pattern, Handler h, RouteFlags f = {}) { add("GET", pattern, std::move(h), f); }
  void post(std::string_view pattern, Handler h, RouteFlags f = {}) { add("POST", pattern, std::move(h), f); }
  void put(std::string_view pattern, Handler h, RouteFlags f = {}) { add("PUT", pattern, std::move(h), f); }
  void patch(std::string_view pattern, Handler h, RouteFlags f = {}) { add("PATCH", pattern, std::move(h), f); }
  void del(std::string_view pattern, Handler h, RouteFlags f = {}) { add("DELETE", pattern, std::move(h), f); }

  // The row matching method and path (the most specific one, see above), with
  // the path parameters written into req.path_params; nullptr when none matches.
  const RouteRow* find(Request& req) const;
  // find() for callers that only need the handler.
  const Handler* match(Request& req) const;

  const std::vector<RouteRow>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    enum Kind { literal, param, rest } kind = literal;
  };
  static bool _match_path(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts,
                          std::map<std::string, std::string>* params, std::string_view path);
  static bool _more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b);
  std::vector<RouteRow> rows_;
  std::vector<std::vector<Segment>> segments_;  // parallel to rows_
};

}  // namespace velmo::http
