// OpenAPI document of the external API, generated from the route rows.
#include "api/ext_openapi.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "api/routers.hpp"
#include "util/config.hpp"

namespace velmo::api {
namespace {

// Peels one "[]" per call and recurses on the rest, so "integer[]" becomes an array whose items
// are {"type": "integer"}, and "file[]" an array of binary strings. Any other name goes out
// unchanged as the JSON Schema type, so rows must use schema type names.
Json _type_schema(std::string_view type) {
  if (type.size() > 2 && type.substr(type.size() - 2) == "[]") {
    return Json{{"type", "array"}, {"items", _type_schema(type.substr(0, type.size() - 2))}};
  }
  if (type == "file") return Json{{"type", "string"}, {"format", "binary"}};
  return Json{{"type", std::string(type)}};
}

Json _error_response(const char* description, bool retry_after = false) {
  Json r = {{"description", description},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
  if (retry_after) {
    r["headers"] = {{"Retry-After", {{"description", "再试前需等待的秒数"}, {"schema", {{"type", "integer"}}}}}};
  }
  return r;
}

// A row with a tool name uses that as its id. Otherwise the id is the lower-case method plus the
// path after the prefix, with each non-alphanumeric character turned into an underscore and
// trailing ones cut: GET /api/ext/v1/jobs/{job_id} gives get_jobs__job_id.
std::string _operation_id(const http::RouteRow& row) {
  if (row.tool) return row.tool;
  std::string id = row.method;
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The prefix is cut by length, not compared, and substr throws on a pattern shorter than it, so
  // external patterns have to start with /api/ext/v1.
  for (char c : std::string_view(row.pattern).substr(std::string_view("/api/ext/v1").size())) {
    id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

Json _operation(const http::RouteRow& row) {
  Json op = {{"operationId", _operation_id(row)}, {"summary", row.summary}};
  const char* scope = http::scope_name(row.scope);
  Json responses = {{"200", {{"description", "成功；形状同前端对应接口"}}}};
  // A non-empty scope name means that the key needs this scope. With an empty name the scope value
  // itself decides between "any key will do" and "no key at all".
  if (*scope) {
    op["security"] = Json::array({Json{{"ApiKey", Json::array()}}});
    op["x-scopes"] = Json::array({scope});
    op["description"] = std::string("需要 scope：") + scope;
    responses["401"] = Json{{"$ref", "#/components/responses/InvalidKey"}};
    responses["403"] = Json{{"$ref", "#/components/responses/Forbidden"}};
    responses["429"] = Json{{"$ref", "#/components/responses/RateLimited"}};
  } else if (row.scope == http::Scope::any) {
    op["security"] = Json::array({Json{{"ApiKey", Json::array()}}});
    op["description"] = "任何有效 Key；各工具另需其 scope";
    responses["401"] = Json{{"$ref", "#/components/responses/InvalidKey"}};
    responses["429"] = Json{{"$ref", "#/components/responses/RateLimited"}};
  } else {
    // In OpenAPI an explicit empty security list marks an operation that needs no authentication,
    // so the key-related answers 401, 403 and 429 are left out here as well.
    op["security"] = Json::array();
  }
  responses["422"] = Json{{"$ref", "#/components/responses/InvalidParams"}};
  responses["default"] = Json{{"$ref", "#/components/responses/Error"}};
  op["responses"] = responses;

  Json parameters = Json::array();
  // Path parameters come from the pattern itself and are described as required integers. A row
  // that also listed them in its params would describe them twice.
  for (const auto& name : http::Router::path_params(row.pattern)) {
    parameters.push_back(Json{{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "integer"}}}});
  }
  Json body_props = Json::object(), body_required = Json::array();
  bool multipart = false;
  for (const auto& p : row.params) {
    if (std::string_view(p.in) == "body") {
      body_props[p.name] = param_schema(p);
      if (p.required) body_required.push_back(p.name);
      // The prefix test matches both "file" and "file[]". One such field turns the whole body into
      // multipart/form-data, because a request body has a single content type here.
      if (std::string_view(p.type).rfind("file", 0) == 0) multipart = true;
    } else {
      parameters.push_back(Json{{"name", p.name},
                                {"in", p.in},
                                {"required", p.required},
                                {"description", p.description},
                                {"schema", param_schema(p)}});
    }
  }
  if (!parameters.empty()) op["parameters"] = parameters;
  if (!body_props.empty()) {
    Json schema = {{"type", "object"}, {"properties", body_props}};
    if (!body_required.empty()) schema["required"] = body_required;
    // The body as a whole is required as soon as one of its fields is. A change request with only
    // optional fields is therefore published with required set to false.
    op["requestBody"] = {{"required", !body_required.empty()},
                         {"content", {{multipart ? "multipart/form-data" : "application/json", {{"schema", schema}}}}}};
  }
  return op;
}

}  // namespace

Json param_schema(const http::ParamDoc& p) {
  Json s = _type_schema(p.type);
  if (p.description && *p.description) s["description"] = p.description;
  // The default is written in the row as JSON text: 50 gives a number, while a string needs its
  // own quotes, as in "\"INBOX\"". Text that does not parse leaves the schema without a default
  // and raises no error.
  if (p.def) {
    auto def = parse_json(p.def);
    if (def) s["default"] = *def;
  }
  return s;
}

Json ext_openapi(const http::Router& router) {
  Json paths = Json::object();
  for (const auto& row : router.rows()) {
    if (row.surface != http::Surface::external) continue;
    std::string method = row.method;
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Indexing by pattern and then by method gathers the rows of one path in one path item, so
    // GET, PATCH and DELETE on /drafts/{draft_id} stand side by side. OpenAPI wants these method
    // keys in lower case.
    paths[row.pattern][method] = _operation(row);
  }
  Json codes = Json::array(
      {"bad_request", "invalid_key", "forbidden", "not_found", "invalid_params", "rate_limited", "upstream",
       "server_error"});
  // nlohmann turns a braced list into an object only when each element is a pair starting with a
  // string; {"ok", "error"} holds plain strings and so stays the array that "required" needs.
  Json error_schema = {
      {"type", "object"},
      {"required", {"ok", "error"}},
      {"properties",
       {{"ok", {{"const", false}}},
        {"error",
         {{"type", "object"},
          {"required", {"code", "message"}},
          {"properties", {{"code", {{"type", "string"}, {"enum", codes}}}, {"message", {{"type", "string"}}}}}}}}}};
  return Json{
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Velmo"},
        {"version", config::app_version()},
        {"description",
         "本机脚本访问邮箱的接口。除 health 与本文档外，每个请求须带 X-Api-Key 请求头，Key 在 设置-API "
         "创建并勾选 scope；每个 Key 每分钟最多 60 次，可设每日上限。所有错误都是 {ok: false, error: {code, "
         "message}}。"}}},
      {"paths", paths},
      {"components",
       {{"securitySchemes", {{"ApiKey", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Api-Key"}}}}},
        {"schemas", {{"Error", error_schema}}},
        {"responses",
         {{"InvalidKey", _error_response("缺少或无效的 Key（invalid_key）")},
          {"Forbidden", _error_response("对外 API 未启用，或 Key 缺少所需 scope（forbidden）")},
          {"RateLimited", _error_response("超过每分钟或每日上限（rate_limited）", true)},
          {"InvalidParams", _error_response("参数不合法（invalid_params）")},
          {"Error", _error_response("其他错误，code 见 Error")}}}}}};
}

void register_ext_openapi_route(http::Router& r, const ApiContext&) {
  // The handler keeps this pointer and builds the document anew on each request, so routes
  // registered later appear too. The router must outlive its handlers.
  const http::Router* router = &r;
  http::RouteFlags flags;
  flags.surface = http::Surface::external;
  flags.summary = "本接口的 OpenAPI 3.1 描述（无需 Key）";
  r.get(OPENAPI_PATH, [router](http::Request&, http::Response& res) { res.set_json(ext_openapi(*router)); }, flags);
}

}  // namespace velmo::api
