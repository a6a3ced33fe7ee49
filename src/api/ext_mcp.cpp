// The external API as a tool server for AI assistants: the Model Context
// Protocol over its Streamable HTTP transport (JSON-RPC 2.0 messages POSTed
// to one address, answered with application/json) at /api/ext/v1/mcp.
//
// The tools are the external rows that carry a tool name; their input
// schemas are made from the rows' parameters, and a call runs the row's own
// handler, so an assistant gets exactly what a script gets. The request
// itself passes the same key check, limits and call log as every external
// route (the row's scope is `any`: every active key gets in); each tool then
// needs its row's scope, and a key sees only the tools it may call.
#include <nlohmann/json.hpp>

#include "api/ext_key_header.hpp"
#include "api/ext_openapi.hpp"
#include "api/routers.hpp"
#include "extapi/keys.hpp"
#include "http/error_mapping.hpp"
#include "db/connection.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

constexpr const char* MCP_PATH = "/api/ext/v1/mcp";
// Newest first; a client asking for one of these gets it, any other the newest.
constexpr const char* PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

struct RpcError {
  int code;
  std::string message;
};

Json _error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

bool _holds(const std::vector<std::string>& scopes, const http::RouteRow& row) {
  return std::find(scopes.begin(), scopes.end(), http::scope_name(row.scope)) != scopes.end();
}

Json _tool(const http::RouteRow& row) {
  Json props = Json::object(), required = Json::array();
  for (const auto& name : http::Router::path_params(row.pattern)) {
    props[name] = Json{{"type", "integer"}};
    required.push_back(name);
  }
  for (const auto& p : row.params) {
    props[p.name] = param_schema(p);
    if (p.required) required.push_back(p.name);
  }
  Json schema = {{"type", "object"}, {"properties", props}};
  if (!required.empty()) schema["required"] = required;
  bool reads = row.access == http::Access::read;
  return Json{{"name", row.tool},
              {"description", row.summary + "（需要 scope：" + http::scope_name(row.scope) + "）"},
              {"inputSchema", schema},
              {"annotations", {{"readOnlyHint", reads}, {"openWorldHint", false}}}};
}

std::string _query_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Runs a tool's row with the call's arguments as its path, query and body.
// The key travels along: a handler that acts for the key (an agent run it
// starts, the actions it may decide) knows it from there.
Json _call_tool(const http::RouteRow& row, const Json& args, const std::string& key_text) {
  http::Request sub;
  sub.headers.emplace_back("x-api-key", key_text);
  sub.method = row.method;
  sub.path = row.pattern;
  for (const auto& name : http::Router::path_params(row.pattern)) {
    std::string value = args.contains(name) ? _query_text(args[name]) : "";
    sub.path.replace(sub.path.find("{" + name + "}"), name.size() + 2, value);
    sub.path_params[name] = value;
  }
  sub.target = sub.path;
  Json body = Json::object();
  for (const auto& p : row.params) {
    if (!args.contains(p.name) || args[p.name].is_null()) continue;
    if (std::string_view(p.in) == "body") {
      body[p.name] = args[p.name];
    } else if (args[p.name].is_array()) {
      for (const auto& item : args[p.name]) sub.query.emplace(p.name, _query_text(item));
    } else {
      sub.query.emplace(p.name, _query_text(args[p.name]));
    }
  }
  if (row.method != "GET") sub.body = body.dump();
  http::Response res;
  try {
    row.handler(sub, res);
  } catch (...) {
    http::render_error(sub, res, std::current_exception());
  }
  auto parsed = parse_json(res.body);
  if (res.status >= 400) {
    std::string message = parsed && parsed->contains("error") ? (*parsed)["error"].value("message", res.body) : res.body;
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
  }
  Json result = {{"content", Json::array({Json{{"type", "text"}, {"text", res.body}}})}, {"isError", false}};
  if (parsed && parsed->is_object()) result["structuredContent"] = *parsed;
  return result;
}

Json _tool_error(const std::string& message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

Json _dispatch(const http::Router& router, const std::vector<std::string>& scopes, const std::string& key_text,
               const std::string& method, const Json& params) {
  if (method == "initialize") {
    std::string asked = params.value("protocolVersion", "");
    std::string version = PROTOCOL_VERSIONS[0];
    for (const char* v : PROTOCOL_VERSIONS) {
      if (asked == v) version = v;
    }
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "velmo"}, {"title", "Velmo"}, {"version", config::app_version()}}},
                {"instructions", "Velmo 邮箱：搜索、阅读邮件，起草回复与新邮件；发送需要 send scope。"}};
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const auto& row : router.rows()) {
      if (row.surface == http::Surface::external && row.tool && _holds(scopes, row)) tools.push_back(_tool(row));
    }
    return Json{{"tools", tools}};
  }
  if (method == "tools/call") {
    std::string name = params.value("name", "");
    Json args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : Json::object();
    for (const auto& row : router.rows()) {
      if (row.surface != http::Surface::external || !row.tool || name != row.tool) continue;
      if (!_holds(scopes, row)) {
        return _tool_error(std::string("该 Key 缺少所需 scope：") + http::scope_name(row.scope) + "（到 设置-API 调整）");
      }
      return _call_tool(row, args, key_text);
    }
    throw RpcError{-32602, "未知工具：" + name};
  }
  throw RpcError{-32601, "Method not found: " + method};
}

// "http(s)://" and a loopback name, with this service's port when one is named.
bool _local_origin(const std::string& origin, int port) {
  std::string_view rest(origin);
  if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest, port_text;
  if (auto close = rest.rfind(']'); !rest.empty() && rest.front() == '[' && close != std::string_view::npos) {
    host = rest.substr(0, close + 1);
    port_text = rest.substr(close + 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon);
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  if (port_text.empty()) return true;
  return port <= 0 || port_text == ":" + std::to_string(port);
}

void _mcp(const http::Router& router, http::Request& req, http::Response& res) {
  // Browsers cannot set the key header cross-site without a preflight, but the
  // protocol asks servers to refuse foreign origins outright.
  std::string origin = req.header("origin");
  if (!origin.empty() && !_local_origin(origin, req.local_port)) {
    http::render_message(req, res, 403, "拒绝跨源请求");
    return;
  }
  const std::string key_text = presented_api_key(req, true);
  auto key = extapi::find_active_key(key_text);
  std::vector<std::string> scopes = key ? key->scopes : std::vector<std::string>{};

  auto message = parse_json(req.body);
  if (!message) return res.set_json(_error(nullptr, -32700, "Parse error"), 400);
  if (!message->is_object() || message->value("jsonrpc", "") != "2.0" || !message->contains("method") ||
      !(*message)["method"].is_string()) {
    // A response or notification from the client needs no answer.
    if (message->is_object() && (message->contains("result") || message->contains("error"))) {
      res.status = 202;
      return;
    }
    return res.set_json(_error(message->is_object() ? message->value("id", Json(nullptr)) : Json(nullptr), -32600,
                               "Invalid Request"),
                        400);
  }
  const std::string method = (*message)["method"];
  if (!message->contains("id")) {  // a notification (notifications/initialized and the like)
    res.status = 202;
    return;
  }
  const Json id = (*message)["id"];
  Json params = message->contains("params") && (*message)["params"].is_object() ? (*message)["params"] : Json::object();
  try {
    res.set_json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", _dispatch(router, scopes, key_text, method, params)}});
  } catch (const RpcError& e) {
    res.set_json(_error(id, e.code, e.message));
  }
}

http::RouteFlags _row(const char* summary) {
  http::RouteFlags f;
  f.surface = http::Surface::external;
  f.scope = http::Scope::any;
  f.summary = summary;
  return f;
}

}  // namespace

void register_ext_mcp_routes(http::Router& r, const ApiContext&) {
  const http::Router* router = &r;
  r.post(MCP_PATH, [router](http::Request& req, http::Response& res) { _mcp(*router, req, res); },
         _row("AI 助手的工具接口（Model Context Protocol，Streamable HTTP，JSON-RPC 2.0）；Key 也可用 Authorization: "
              "Bearer"));
  // No server-initiated stream: the transport's answer for GET is 405.
  r.get(MCP_PATH, [](http::Request& req, http::Response& res) {
    http::render_message(req, res, 405, "仅支持 POST");
    res.set_header("Allow", "POST");
  }, _row("（不提供服务器推送流，答复 405）"));
}

}  // namespace velmo::api
