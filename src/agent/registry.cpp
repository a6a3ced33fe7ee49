// Argument normalisation, the scoped execution of tools, grant resolution and
// the recipient check for unattended sending.
#include "agent/registry.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/sqlite.hpp"
#include "mail/accounts.hpp"
#include "store/email_list.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::agent {

namespace {

// The returned word goes into the type error that _coerce throws, so it is part of a message shown
// to the model and the user. The switch covers every enumerator; the empty string is left for a
// value outside the enum.
const char* _kind_name(Coerce c) {
  switch (c) {
    case Coerce::int_: return "int";
    case Coerce::ints: return "ints";
    case Coerce::bool_: return "bool";
    case Coerce::str: return "str";
    case Coerce::strs: return "strs";
  }
  return "";
}

// Decides whether a required argument counts as missing: null, "" and [] do. 0, false, {} and a
// string of blanks count as given, so a required id of 0 passes this check.
bool _is_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty());
}

// Accepts the loose number forms a model may write and gives nullopt for the rest. true becomes 1,
// " +42 " becomes 42, and 3.9 and -3.9 are cut towards zero to 3 and -3.
std::optional<long long> _to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The cast to long long is undefined for values it can't hold. The bound sits just under the
    // 64-bit maximum of about 9.22e18, and NaN and infinity are turned away with it.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s(text::trim(v.get<std::string>()));
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    long long out = 0;
    // Only one plus sign was removed above, so "++5" still starts with one here and is refused.
    if (!s.empty() && s[0] != '+' && text::parse_int64(s, out)) return out;
  }
  return std::nullopt;
}

// A string is true only when it is one of the listed words after trimming and lowercasing, so
// "false", "2" and "on" all give false. Null is false, and lists and objects are true when they
// hold something.
bool _truthy(const Json& v) {
  if (v.is_string()) {
    std::string s = text::lower_ascii(text::trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "yes" || s == "y" || s == "是";
  }
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string _text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole float keeps its ".0", so 5.0 becomes "5.0" and stays distinct from the integer 5.
    // From 1e15 up, and for fractions, the JSON writer decides the form.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d)) + ".0";
  }
  return dump_json(v);
}

// Converts one argument to the kind its ToolSpec row declares, or throws ArgumentProblem naming
// the key. The fail lambda never returns normally; its Json return type only lets it stand in a
// return statement.
Json _coerce(const Json& v, Coerce kind, std::string_view key) {
  auto fail = [&]() -> Json {
    throw ArgumentProblem("参数 " + std::string(key) + " 的类型应为 " + _kind_name(kind));
  };
  switch (kind) {
    case Coerce::int_: {
      auto n = _to_int(v);
      if (!n) fail();
      return *n;
    }
    case Coerce::bool_:
      return _truthy(v);
    case Coerce::str:
      if (v.is_string() || v.is_number() || v.is_boolean() || v.is_array() || v.is_object()) return _text_form(v);
      return fail();
    case Coerce::ints:
    case Coerce::strs: {
      Json list = v;
      // A lone scalar is taken as a list of one, so 7 for an ints argument becomes [7]. Objects
      // and nulls aren't wrapped and fail the array test below.
      if (v.is_string() || v.is_number() || v.is_boolean()) list = Json::array({v});
      if (!list.is_array()) fail();
      Json out = Json::array();
      for (const auto& item : list) {
        if (kind == Coerce::ints) {
          auto n = _to_int(item);
          if (!n) fail();
          out.push_back(*n);
        } else {
          out.push_back(_text_form(item));
        }
      }
      return out;
    }
  }
  return v;
}

// The type names of the generic error text: what kind of failure, not which class.
std::string _error_type(const std::exception& e) {
  if (dynamic_cast<const db::SqliteError*>(&e)) return "DatabaseError";
  if (dynamic_cast<const Error*>(&e)) return "Error";
  return "RuntimeError";
}

}  // namespace

const ToolSpec* find_tool(std::string_view name) {
  // Built on the first call, with initialisation that the language makes thread-safe. The pointers
  // lead into the vector behind tools(), so that table must not grow or move afterwards. If two
  // rows shared a name, emplace would keep the first.
  static const std::map<std::string, const ToolSpec*, std::less<>> index = [] {
    std::map<std::string, const ToolSpec*, std::less<>> m;
    for (const auto& t : tools()) m.emplace(std::string(t.name), &t);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

const Json& tool_schema(const ToolSpec& tool_row) {
  static const std::map<std::string, Json, std::less<>> schemas = [] {
    std::map<std::string, Json, std::less<>> m;
    for (const auto& t : tools()) m.emplace(std::string(t.name), Json::parse(t.schema_json));
    return m;
  }();
  // The iterator is used without a check, so tool_row must be a row of tools(). A ToolSpec made
  // elsewhere under an unknown name would dereference end().
  return schemas.find(tool_row.name)->second;
}

Json tool_declarations(const std::optional<std::set<std::string>>& allowed) {
  Json out = Json::array();
  for (const auto& t : tools()) {
    // An absent set means the whole catalogue, while a present but empty set declares no tools.
    if (allowed && !allowed->count(std::string(t.name))) continue;
    out.push_back(Json{{"name", t.name}, {"description", t.description}, {"parameters", tool_schema(t)}});
  }
  return out;
}

Json normalize_args(std::string_view name, const Json& args) {
  Json out = args.is_object() ? args : Json::object();
  const ToolSpec* tool_row = find_tool(name);
  if (!tool_row) return out;
  // Required keys are checked before any conversion, so a missing argument is reported ahead of a
  // wrong type. Keys that the row doesn't list for conversion stay in the copy unchanged.
  for (auto key : tool_row->required) {
    auto it = out.find(std::string(key));
    if (it == out.end() || _is_empty(*it)) throw ArgumentProblem("缺少必填参数 " + std::string(key));
  }
  for (const auto& [key, kind] : tool_row->coerce) {
    auto it = out.find(std::string(key));
    // An explicit null for an optional argument is left as null. Passing it on to _coerce would
    // raise a type error for most kinds.
    if (it == out.end() || it->is_null()) continue;
    *it = _coerce(*it, kind, key);
  }
  return out;
}

Json execute(std::string_view name, const Json& args, long long primary, const std::optional<Scope>& scope_in) {
  const ToolSpec* tool_row = find_tool(name);
  if (!tool_row) return Json{{"error", "未知工具：" + std::string(name)}};
  // With no scope given and primary 0 the scope is empty, so any explicit account_id is refused
  // below.
  Scope scope = scope_in ? *scope_in : (primary ? Scope{primary} : Scope{});
  try {
    Json a = args.is_object() ? args : Json::object();
    auto acc = a.find("account_id");
    if (acc != a.end() && !acc->is_null()) {
      // The id is converted before the comparison, so "5" matches account 5. The integer is then
      // written back, and the tool works with the same value that was checked.
      auto id = _to_int(*acc);
      if (!id) return Json{{"error", "account_id 需为整数"}};
      if (std::find(scope.begin(), scope.end(), *id) == scope.end())
        return Json{{"error", "账号不在当前会话范围内，已拒绝执行"}};
      *acc = *id;
    }
    Json normalized;
    // ArgumentProblem has its own handler because the outer std::exception handler would otherwise
    // put a generic error type in front of its message.
    try {
      normalized = normalize_args(name, a);
    } catch (const ArgumentProblem& e) {
      return Json{{"error", std::string("参数校验失败：") + e.what()}};
    }
    return tool_row->run(normalized, primary, scope);
  } catch (const ToolPermissionError& e) {
    return Json{{"error", e.what()}};
  } catch (const mail::MailError& e) {
    return Json{{"error", e.message()}};
  } catch (const std::exception& e) {
    return Json{{"error", text::utf8_prefix(_error_type(e) + ": " + e.what(), 300)}};
  }
}

// Rows come back in the order of ids, one query for each. A repeated id gives a repeated row, so
// the result can't be matched to ids by position once one is missing.
std::vector<Json> load_email_rows(const std::vector<long long>& ids) {
  std::vector<Json> rows;
  auto& conn = db::get_conn();
  for (long long id : ids) {
    auto row = conn.one("SELECT id, account_id, folder, uid, subject, sender_name, sender_email, is_read, starred, "
                        "snippet FROM emails WHERE id = ?",
                        {id});
    if (row) rows.push_back(row->to_json());
  }
  return rows;
}

// Throws at the first foreign row, so it has to run before a tool changes anything. A row with no
// account_id counts as account 0, and an empty list passes.
void scope_guard(const std::vector<Json>& rows, const Scope& scope) {
  for (const auto& r : rows) {
    long long acc = r.value("account_id", 0LL);
    if (std::find(scope.begin(), scope.end(), acc) == scope.end()) throw ToolPermissionError(MSG_OUT_OF_SCOPE_ROWS);
  }
}

std::set<std::string> resolve_grants(const std::vector<long long>& account_ids) {
  if (account_ids.empty()) return {};
  auto& conn = db::get_conn();
  // Stays absent until the first account is found, which keeps "nothing read yet" apart from "no
  // grants left". Starting from an empty set would make every intersection empty.
  std::optional<std::set<std::string>> acc;
  for (long long id : account_ids) {
    auto row = conn.one("SELECT ai_grants, ai_permission FROM accounts WHERE id = ?", {id});
    if (!row) continue;
    std::set<std::string> g;
    // A non-empty ai_grants decides alone and ai_permission is then ignored. If its text doesn't
    // parse to an object, the account holds no grants, which empties the intersection for the
    // whole group.
    std::string grants = row->text("ai_grants");
    if (!grants.empty()) {
      auto parsed = parse_json(grants);
      if (parsed && parsed->is_object()) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
          if (!it.value().is_null() && _truthy(it.value().is_string() ? Json(!it.value().get<std::string>().empty()) : it.value()))
            g.insert(it.key());
        }
      }
    } else if (row->text("ai_permission") == "readonly") {
      g = {"read"};
    } else {
      // The default for an account with no stored grants. "send" and "delete" aren't in it, so
      // they come only from an ai_grants entry.
      g = {"read", "draft", "organize"};
    }
    if (!acc) {
      acc = g;
    } else {
      std::set<std::string> both;
      // Keeps what both sides hold: {read, draft} and {read, organize} leave {read}. The algorithm
      // needs sorted input, which std::set provides.
      std::set_intersection(acc->begin(), acc->end(), g.begin(), g.end(), std::inserter(both, both.end()));
      acc = both;
    }
  }
  return acc ? *acc : std::set<std::string>{};
}

std::string summarize_result(std::string_view tool, const Json& result) {
  // The error key alone marks a failure, and it is tested first, so a row's summarize function is
  // called only with results that lack it.
  if (result.is_object() && result.contains("error")) {
    const Json& e = result["error"];
    return "失败：" + (e.is_string() ? e.get<std::string>() : dump_json(e));
  }
  const ToolSpec* tool_row = find_tool(tool);
  if (tool_row && tool_row->summarize) return tool_row->summarize(result);
  return "完成";
}

}  // namespace velmo::agent
