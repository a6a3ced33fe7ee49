// The agent's closed tool catalogue and the one door through which every tool
// call passes. TOOLS is a declarative table of ToolSpec rows in the order the
// model sees them; the native declarations, the fallback prompt's tool list,
// the approval policy and the result summaries are all read from these rows.
//
// execute() confines a call to the accounts of the conversation: an explicit
// account_id outside the scope is refused before the arguments are even
// checked, and tools that take message ids load and guard their rows
// (scope_guard) before they change anything. execute() never raises.
//
// Everything here is stateless apart from the table, which is built once on
// first use and never changed; any thread may call in, each using its own
// database connection.
#pragma once
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velmo::agent {

using Scope = std::vector<long long>;
// A tool's operation: normalised arguments, primary account (0 for none), scope.
using ToolRun = Json (*)(const Json& args, long long primary, const Scope& scope);
// The one-line Chinese summary of a successful result.
using ToolSummary = std::string (*)(const Json& result);

enum class Coerce { int_, ints, bool_, str, strs };

struct ToolSpec {
  std::string_view name;
  std::string_view kind;   // "read", "write" or "meta"
  std::string_view grant;  // "read", "draft", "organize", "send" or "delete"
  std::string_view description;
  std::string_view params;       // the fallback protocol's parameter text
  std::string_view schema_json;  // JSON Schema of the arguments, as text
  std::vector<std::pair<std::string_view, Coerce>> coerce;
  std::vector<std::string_view> required;  // checked by normalize_args
  ToolRun run;
  ToolSummary summarize = nullptr;  // none: "完成"
};

inline constexpr int MAX_LIST = 20;
inline constexpr const char* MSG_OUT_OF_SCOPE_ROWS = "部分邮件不在当前会话的账号范围内，已拒绝执行";

// The catalogue in registry order.
const std::vector<ToolSpec>& tools();
const ToolSpec* find_tool(std::string_view name);
// The parsed schema of a row (parsed once).
const Json& tool_schema(const ToolSpec& spec);

// Native declarations {name, description, parameters} in catalogue order,
// limited to `allowed` when given.
Json tool_declarations(const std::optional<std::set<std::string>>& allowed);

// A bad argument; the message can be shown as it is.
class ArgumentProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A call that reaches outside what the conversation may touch.
class ToolPermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A normalised copy of `args` (null counts as {}); raises ArgumentProblem with
// "缺少必填参数 {key}" or "参数 {key} 的类型应为 {typ}". Unknown tools pass unchanged.
Json normalize_args(std::string_view name, const Json& args);

// Runs one tool; every failure comes back as {"error": ...}. `scope` absent:
// the primary account alone (none when primary is 0).
Json execute(std::string_view name, const Json& args, long long primary,
             const std::optional<Scope>& scope = std::nullopt);

// The email fields tools work on, for each id that exists (others dropped).
std::vector<Json> load_email_rows(const std::vector<long long>& ids);
// Raises ToolPermissionError when a row belongs to an account outside the scope.
void scope_guard(const std::vector<Json>& rows, const Scope& scope);

// The grant keys every given account holds.
std::set<std::string> resolve_grants(const std::vector<long long>& account_ids);

// "失败：{error}" for failures, the row's own summary or "完成" otherwise.
std::string summarize_result(std::string_view tool, const Json& result);

}  // namespace velmo::agent
