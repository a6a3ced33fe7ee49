// Declarative-enough request validation. A Fields reader walks the fields of a
// JSON body, the query string or the path, converts them leniently (a numeric
// string is a valid integer, "true"/"1"/"yes" a valid boolean) and records every
// problem; check() then raises one ValidationError listing them all, which the
// error mapping answers with 422 and the `detail` list.
//
//   auto f = Fields::body(req);
//   auto minutes = f.opt_int("poll_interval_minutes", {.ge = 1, .le = 60});
//   auto name = f.req_str("name", {.min_length = 1});
//   f.check();
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/errors.hpp"
#include "http/types.hpp"
#include "util/json.hpp"

namespace velmo::http {

struct IntBounds {
  std::optional<long long> ge, le, gt, lt;
};
struct NumBounds {
  std::optional<double> ge, le, gt, lt;
};
struct StrBounds {
  std::optional<size_t> min_length, max_length;  // in characters
};

class Fields {
 public:
  // The JSON object body. With `required`, an empty body is the error "missing";
  // without it an empty body reads as an empty object.
  static Fields body(const Request& req, bool required = true);
  static Fields query(const Request& req);
  static Fields path(const Request& req);
  // Fields of an object that is already parsed (nested objects, tool arguments).
  static Fields object(const Json& obj, std::vector<LocPart> loc_prefix);

  Fields(Fields&&) noexcept;
  ~Fields();

  bool has(std::string_view name) const;  // present and not null
  std::optional<long long> opt_int(std::string_view name, IntBounds b = {});
  long long req_int(std::string_view name, IntBounds b = {});
  long long int_or(std::string_view name, long long def, IntBounds b = {});
  std::optional<double> opt_number(std::string_view name, NumBounds b = {});
  std::optional<bool> opt_bool(std::string_view name);
  bool bool_or(std::string_view name, bool def);
  std::optional<std::string> opt_str(std::string_view name, StrBounds b = {});
  std::string req_str(std::string_view name, StrBounds b = {});
  std::string str_or(std::string_view name, std::string def, StrBounds b = {});
  std::optional<Json> opt_object(std::string_view name);
  std::optional<Json> opt_list(std::string_view name);  // query: every value of the name
  std::optional<Json> opt_any(std::string_view name);
  std::optional<std::vector<long long>> opt_int_list(std::string_view name);

  // Records a custom failure for a field (type "value_error").
  void fail(std::string_view name, std::string msg, std::string type = "value_error");
  bool ok() const;
  void check() const;  // throws ValidationError when anything was recorded

  const Json& raw() const;  // the whole object (body) or the query as an object of texts

  struct Impl;  // implementation detail

 private:
  Fields();
  std::unique_ptr<Impl> impl_;
};

// The integer path parameter `name`; raises ValidationError (422) when it is not one.
long long path_int(const Request& req, std::string_view name);
std::string path_str(const Request& req, std::string_view name);

}  // namespace velmo::http
