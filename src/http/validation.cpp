// Request validation. The error types and messages follow the conventions that
// API clients commonly know ("missing" / "Field required", "int_parsing", ...),
// so a front end can show them without a table of its own.
#include "http/validation.hpp"

#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_flag.hpp"
#include "util/text.hpp"

namespace velmo::http {

// Turns the untyped values of a request into typed ones and gathers every problem on the way, so a
// client learns of all bad fields in one answer. A factory (body, query, path or object) loads a
// JSON object into Impl, and the getters then read from it. A getter that refuses a value records
// an issue and returns a placeholder, so handlers must call check() before relying on the results.
// path_int and path_str work on the request directly, without this collecting.
enum class Source { body, query, path, object };

struct Fields::Impl {
  Source source = Source::body;
  Json data = Json::object();
  // Put in front of the field name in each issue: with prefix "body", a bad `age` is reported at
  // body, age.
  std::vector<LocPart> prefix;
  std::vector<ValidationIssue> issues;
  std::multimap<std::string, std::string> query_multi;  // query: all values of repeated names

  std::vector<LocPart> loc(std::string_view name) const {
    std::vector<LocPart> l = prefix;
    l.emplace_back(std::string(name));
    return l;
  }
  void add(std::string_view name, std::string msg, std::string type, std::string ctx = {}) {
    issues.push_back({loc(name), std::move(msg), std::move(type), std::move(ctx)});
  }
  // Treats an explicit null like an absent field, so optional getters return nullopt and required
  // ones report "missing". The pointer refers into `data` and is valid only while that stays
  // unchanged.
  const Json* find(std::string_view name) const {
    auto it = data.find(std::string(name));
    if (it == data.end() || it->is_null()) return nullptr;
    return &*it;
  }
};

namespace {

// Writes whole numbers without a decimal part, so a bound of 5.0 reads "5" and 0.5 stays "0.5".
// The 1e15 limit also keeps the cast within the range of long long.
std::string _num_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::string s = fmt::format("{}", v);
  return s;
}

// Reports at most one issue per value, for the first bound broken. With ge = 1, the value 0 yields
// "greater than or equal to 1" and the context {"ge": 1}, while 1 itself passes; gt = 1 would
// refuse both.
template <class T, class B>
bool _check_bounds(Fields::Impl& im, std::string_view name, T v, const B& b) {
  if (b.ge && v < *b.ge) {
    im.add(name, "Input should be greater than or equal to " + _num_text(static_cast<double>(*b.ge)),
           "greater_than_equal", dump_json(Json{{"ge", *b.ge}}));
    return false;
  }
  if (b.gt && v <= *b.gt) {
    im.add(name, "Input should be greater than " + _num_text(static_cast<double>(*b.gt)), "greater_than",
           dump_json(Json{{"gt", *b.gt}}));
    return false;
  }
  if (b.le && v > *b.le) {
    im.add(name, "Input should be less than or equal to " + _num_text(static_cast<double>(*b.le)),
           "less_than_equal", dump_json(Json{{"le", *b.le}}));
    return false;
  }
  if (b.lt && v >= *b.lt) {
    im.add(name, "Input should be less than " + _num_text(static_cast<double>(*b.lt)), "less_than",
           dump_json(Json{{"lt", *b.lt}}));
    return false;
  }
  return true;
}

}  // namespace

Fields::Fields() : impl_(std::make_unique<Impl>()) {}
Fields::Fields(Fields&&) noexcept = default;
Fields::~Fields() = default;

// On any issue `data` remains an empty object, so reading a required field afterwards adds a
// "missing" issue too. Call check() first if only the body's own problem should be reported. A
// blank body that is not required counts as an object without fields.
Fields Fields::body(const Request& req, bool required) {
  Fields f;
  f.impl_->source = Source::body;
  f.impl_->prefix = {std::string("body")};
  if (text::trim(req.body).empty()) {
    if (required) {
      f.impl_->issues.push_back({{std::string("body")}, "Field required", "missing", {}});
    }
    return f;
  }
  auto body = parse_json(req.body);  // nesting depth bounded there
  if (!body) {
    f.impl_->issues.push_back({{std::string("body"), 0LL}, "JSON decode error", "json_invalid", {}});
    return f;
  }
  Json parsed = std::move(*body);
  if (!parsed.is_object()) {
    f.impl_->issues.push_back({{std::string("body")},
                               "Input should be a valid dictionary or object to extract fields from",
                               "model_attributes_type",
                               {}});
    return f;
  }
  f.impl_->data = std::move(parsed);
  return f;
}

Fields Fields::query(const Request& req) {
  Fields f;
  f.impl_->source = Source::query;
  f.impl_->prefix = {std::string("query")};
  for (const auto& [k, v] : req.query) {
    // The single-value getters see just the first entry of a repeated name, so a=1 followed by a=2
    // reads as "1". opt_list takes them all from query_multi.
    if (!f.impl_->data.contains(k)) f.impl_->data[k] = v;
  }
  f.impl_->query_multi = req.query;
  return f;
}

Fields Fields::path(const Request& req) {
  Fields f;
  f.impl_->source = Source::path;
  f.impl_->prefix = {std::string("path")};
  for (const auto& [k, v] : req.path_params) f.impl_->data[k] = v;
  return f;
}

Fields Fields::object(const Json& obj, std::vector<LocPart> loc_prefix) {
  Fields f;
  f.impl_->source = Source::object;
  f.impl_->prefix = std::move(loc_prefix);
  // Anything but an object is ignored without an issue; required fields then show up as missing.
  if (obj.is_object()) f.impl_->data = obj;
  return f;
}

bool Fields::has(std::string_view name) const { return impl_->find(name) != nullptr; }

// Accepts an integer, a float without fraction, or a string holding an integer with optional space
// around it: 3.0 gives 3 and " 12 " gives 12, but 2.5 is refused. Bounds apply after the
// conversion, whatever the input's form.
std::optional<long long> Fields::opt_int(std::string_view name, IntBounds b) {
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  long long out = 0;
  if (v->is_number_integer()) {
    out = v->get<long long>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // Infinity equals its own floor, so it needs the separate finiteness test.
    if (std::floor(d) != d || !std::isfinite(d)) {
      impl_->add(name, "Input should be a valid integer, got a number with a fractional part", "int_from_float");
      return std::nullopt;
    }
    out = static_cast<long long>(d);
  } else if (v->is_string()) {
    std::string s(text::trim(v->get_ref<const std::string&>()));
    if (!text::parse_int64(s, out)) {
      impl_->add(name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
      return std::nullopt;
    }
  } else {
    impl_->add(name, "Input should be a valid integer", "int_type");
    return std::nullopt;
  }
  if (!_check_bounds(*impl_, name, out, b)) return std::nullopt;
  return out;
}

// The 0 returned for a missing or refused value is only a placeholder; the recorded issue is what
// tells it from a real 0.
long long Fields::req_int(std::string_view name, IntBounds b) {
  if (!has(name)) {
    impl_->add(name, "Field required", "missing");
    return 0;
  }
  return opt_int(name, b).value_or(0);
}

// The default is not checked against the bounds. It is also returned for a refused value, but then
// an issue is recorded.
long long Fields::int_or(std::string_view name, long long def, IntBounds b) {
  if (!has(name)) return def;
  return opt_int(name, b).value_or(def);
}

std::optional<double> Fields::opt_number(std::string_view name, NumBounds b) {
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  double out = 0;
  if (v->is_number()) {
    out = v->get<double>();
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole string must be consumed: "1.5x" stops at the x and is refused. The empty string
    // needs its own test, because there the end pointer already equals the end of the text.
    if (s.empty() || end != s.c_str() + s.size()) {
      impl_->add(name, "Input should be a valid number, unable to parse string as a number", "float_parsing");
      return std::nullopt;
    }
  } else {
    impl_->add(name, "Input should be a valid number", "float_type");
    return std::nullopt;
  }
  // strtod accepts "inf" and "nan" and turns "1e999" into infinity. NaN would also slip through
  // the bounds, since every comparison with it is false.
  if (!std::isfinite(out)) {
    impl_->add(name, "Input should be a finite number", "finite_number");
    return std::nullopt;
  }
  if (!_check_bounds(*impl_, name, out, b)) return std::nullopt;
  return out;
}

// Booleans follow the service's one rule (util/json_flag.hpp): true/false or
// "true"/"false"/"1"/"0"; "yes", 1 or "off" are refused rather than guessed.
std::optional<bool> Fields::opt_bool(std::string_view name) {
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  if (auto flag = json_flag(*v)) return flag;
  // The issue type depends on the JSON type: the string "yes" is a bool_parsing error, the number
  // 1 a bool_type error.
  if (v->is_string()) {
    impl_->add(name, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
  } else {
    impl_->add(name, "Input should be a valid boolean", "bool_type");
  }
  return std::nullopt;
}

bool Fields::bool_or(std::string_view name, bool def) { return opt_bool(name).value_or(def); }

std::optional<std::string> Fields::opt_str(std::string_view name, StrBounds b) {
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    impl_->add(name, "Input should be a valid string", "string_type");
    return std::nullopt;
  }
  const std::string& s = v->get_ref<const std::string&>();
  size_t len = text::utf8_length(s);
  // The bound travels in the issue's context as well as in the message; a minimum of 1 gives "at
  // least 1 character", without the plural s.
  if (b.min_length && len < *b.min_length) {
    impl_->add(name, fmt::format("String should have at least {} character{}", *b.min_length, *b.min_length == 1 ? "" : "s"),
               "string_too_short", dump_json(Json{{"min_length", *b.min_length}}));
    return std::nullopt;
  }
  if (b.max_length && len > *b.max_length) {
    impl_->add(name, fmt::format("String should have at most {} character{}", *b.max_length, *b.max_length == 1 ? "" : "s"),
               "string_too_long", dump_json(Json{{"max_length", *b.max_length}}));
    return std::nullopt;
  }
  // Returned untrimmed, unlike strings read as integers, so surrounding spaces also count towards
  // the length.
  return s;
}

// An empty string counts as present and passes unless min_length forbids it.
std::string Fields::req_str(std::string_view name, StrBounds b) {
  if (!has(name)) {
    impl_->add(name, "Field required", "missing");
    return {};
  }
  return opt_str(name, b).value_or(std::string());
}

std::string Fields::str_or(std::string_view name, std::string def, StrBounds b) {
  if (!has(name)) return def;
  return opt_str(name, b).value_or(def);
}

std::optional<Json> Fields::opt_object(std::string_view name) {
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    impl_->add(name, "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  return *v;
}

std::optional<Json> Fields::opt_list(std::string_view name) {
  // In a query a list is a repeated name: id=1 and id=2 give ["1", "2"], and a single id=1 gives a
  // list of one. The elements remain strings, so no type issue can arise here.
  if (impl_->source == Source::query) {
    auto [lo, hi] = impl_->query_multi.equal_range(std::string(name));
    if (lo == hi) return std::nullopt;
    Json list = Json::array();
    for (auto it = lo; it != hi; ++it) list.push_back(it->second);
    return list;
  }
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    impl_->add(name, "Input should be a valid list", "list_type");
    return std::nullopt;
  }
  return *v;
}

// Skips type checks, but null still counts as absent.
std::optional<Json> Fields::opt_any(std::string_view name) {
  const Json* v = impl_->find(name);
  if (!v) return std::nullopt;
  return *v;
}

// Checks each element before giving up, so all bad ones are reported together. For ids = [1, "x",
// 3] the issue's location ends in ids, 1, the zero-based index, and the result is nullopt instead
// of a shortened list.
std::optional<std::vector<long long>> Fields::opt_int_list(std::string_view name) {
  auto list = opt_list(name);
  if (!list) return std::nullopt;
  std::vector<long long> out;
  bool bad = false;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& v = (*list)[i];
    // The string branch below has an empty body because parse_int64 has already stored its result
    // in `n` as part of the condition.
    long long n = 0;
    if (v.is_number_integer()) {
      n = v.get<long long>();
    } else if (v.is_string() && text::parse_int64(text::trim(v.get_ref<const std::string&>()), n)) {
    } else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
      n = static_cast<long long>(v.get<double>());
    } else {
      auto loc = impl_->loc(name);
      loc.emplace_back(static_cast<long long>(i));
      impl_->issues.push_back({loc, "Input should be a valid integer", "int_type", {}});
      bad = true;
      continue;
    }
    out.push_back(n);
  }
  if (bad) return std::nullopt;
  return out;
}

// Lets a handler add the outcome of its own rule; it joins the same list under the same prefix and
// makes check() throw.
void Fields::fail(std::string_view name, std::string msg, std::string type) {
  impl_->add(name, std::move(msg), std::move(type));
}

bool Fields::ok() const { return impl_->issues.empty(); }

// Throws one ValidationError carrying all issues collected so far, in the order they were
// recorded.
void Fields::check() const {
  if (!impl_->issues.empty()) throw ValidationError(impl_->issues);
}

// For a query this holds one string per name, and after a refused body it is an empty object.
const Json& Fields::raw() const { return impl_->data; }

// Throws at once instead of collecting, and treats a parameter the route never filled like one
// that does not parse.
long long path_int(const Request& req, std::string_view name) {
  auto it = req.path_params.find(std::string(name));
  long long out = 0;
  if (it != req.path_params.end() && text::parse_int64(it->second, out)) return out;
  throw ValidationError({{{std::string("path"), std::string(name)},
                          "Input should be a valid integer, unable to parse string as an integer",
                          "int_parsing",
                          {}}});
}

// Records no issue: an absent parameter and an empty one both give an empty string.
std::string path_str(const Request& req, std::string_view name) {
  auto it = req.path_params.find(std::string(name));
  return it == req.path_params.end() ? std::string() : it->second;
}

}  // namespace velmo::http
