/*
 * Checks how render_error turns an exception into an answer and how ext_error_code maps a status
 * to a code. Each case wraps an exception, renders it for a request path and reads the Response
 * back. The path selects the shape: a detail key for internal paths, an envelope with ok and error
 * for external ones.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/error_mapping.hpp"
#include "http/errors.hpp"
#include "util/error.hpp"

using namespace velmo;
using namespace velmo::http;

namespace {

Response render(const std::string& path, std::exception_ptr e) {
  Request req;
  req.method = "GET";
  req.path = path;
  Response res;
  render_error(req, res, e);
  return res;
}

// Makes an exception_ptr without a throw. E comes from the argument's static type, so an exception
// passed through a reference to its base class would be sliced to that base.
template <class E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

}  // namespace

TEST(ErrorMapping, InternalShapes) {
  // The retry delay must show up as a header and leave the body with detail alone.
  auto r = render("/api/x", ptr(Error(ErrorKind::not_found, "账号不存在").with_retry_after(1)));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body), Json({{"detail", "账号不存在"}}));
  EXPECT_EQ(r.header("retry-after"), "1");

  r = render("/api/x", ptr(std::runtime_error("boom")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  // A prefix match, so a charset may follow the type.
  EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u);

  r = render("/api/x", ptr(ArgumentError("参数错误")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["detail"], "参数错误");

  ValidationError v({{{std::string("body"), std::string("a")}, "Field required", "missing", {}}});
  r = render("/api/x", ptr(v));
  EXPECT_EQ(r.status, 422);
  auto detail = Json::parse(r.body)["detail"];
  ASSERT_TRUE(detail.is_array());
  EXPECT_EQ(detail[0]["loc"], Json::array({"body", "a"}));
  EXPECT_EQ(detail[0]["msg"], "Field required");
  EXPECT_EQ(detail[0]["type"], "missing");
}

TEST(ErrorMapping, ExternalEnvelope) {
  auto r = render("/api/ext/v1/emails", ptr(Error(ErrorKind::not_found, "邮件不存在")));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body), Json({{"ok", false}, {"error", {{"code", "not_found"}, {"message", "邮件不存在"}}}}));

  r = render("/api/ext/v1/emails", ptr(std::runtime_error("disk full")));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body)["error"]["code"], "server_error");
  // The external answer carries the exception's text after a fixed prefix, where the internal one
  // gives only the standard phrase.
  EXPECT_EQ(Json::parse(r.body)["error"]["message"], "服务器内部错误：disk full");

  // Seven issues meet a message that lists five, so f5 and f6 must be missing from it. A location
  // drops its first part when there are more: body, f2 reads "f2" and query, items, 2 reads
  // "items.2". A lone "body" has nothing else to show and stays.
  std::vector<ValidationIssue> seven;
  for (int i = 0; i < 7; ++i) {
    seven.push_back({{std::string("body"), "f" + std::to_string(i)}, "bad", "value_error", {}});
  }
  seven[0].loc = {std::string("body")};
  seven[1].loc = {std::string("query"), std::string("items"), 2LL};
  r = render("/api/ext/v1/emails", ptr(ValidationError(seven)));
  EXPECT_EQ(r.status, 422);
  auto err = Json::parse(r.body)["error"];
  EXPECT_EQ(err["code"], "invalid_params");
  EXPECT_EQ(err["message"], "body: bad；items.2: bad；f2: bad；f3: bad；f4: bad");
}

// Several statuses share a code: 405 and 409 read as bad_request, 507 as server_error, and 502,
// 503 and 504 as upstream.
TEST(ErrorMapping, ExternalCodeTable) {
  struct Case {
    int status;
    const char* code;
  } cases[] = {{400, "bad_request"}, {401, "invalid_key"}, {403, "forbidden"},   {404, "not_found"},
               {422, "invalid_params"}, {429, "rate_limited"}, {502, "upstream"}, {503, "upstream"},
               {504, "upstream"},    {500, "server_error"}, {507, "server_error"}, {409, "bad_request"},
               {405, "bad_request"}};
  for (const auto& c : cases) EXPECT_EQ(ext_error_code(c.status), c.code) << c.status;
}
