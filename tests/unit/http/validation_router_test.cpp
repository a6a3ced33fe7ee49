/*
 * Exercises two parts of request handling: Fields, which reads typed values from a body or query,
 * and Router, which picks a handler by method and path. An optional getter returns nothing for an
 * absent or bad value and notes a bad one as an issue. The issues are thrown together by check()
 * as one ValidationError, which issues_of turns back into a list for the tests to inspect.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/errors.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"

using namespace velmo;
using namespace velmo::http;

namespace {

Request body_req(const std::string& body) {
  Request r;
  r.method = "PUT";
  r.path = "/x";
  r.body = body;
  return r;
}

// An empty list means that check() had nothing to report. Other exception types are not caught
// here and fail the test.
std::vector<ValidationIssue> issues_of(const Fields& f) {
  try {
    f.check();
  } catch (const ValidationError& e) {
    return e.issues();
  }
  return {};
}

}  // namespace

TEST(Fields, IntegerConversionAndBounds) {
  // Value and type together tell three outcomes apart: a value, nothing without an issue (null or
  // an absent key), and nothing with an issue. "7" and 5.0 convert because they stand for whole
  // numbers; 5.5 and true are refused.
  struct Case {
    const char* body;
    std::optional<long long> value;
    const char* type;  // expected issue type, or ""
  } cases[] = {
      {R"({"n": 5})", 5, ""},
      {R"({"n": "7"})", 7, ""},
      {R"({"n": 5.0})", 5, ""},
      {R"({"n": 5.5})", std::nullopt, "int_from_float"},
      {R"({"n": "five"})", std::nullopt, "int_parsing"},
      {R"({"n": true})", std::nullopt, "int_type"},
      {R"({"n": 0})", std::nullopt, "greater_than_equal"},
      {R"({"n": 61})", std::nullopt, "less_than_equal"},
      {R"({"n": null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto req = body_req(c.body);
    auto f = Fields::body(req);
    // Both limits belong to the range, and the rows with 0 and 61 lie one step outside it.
    auto v = f.opt_int("n", {.ge = 1, .le = 60});
    EXPECT_EQ(v, c.value) << c.body;
    auto issues = issues_of(f);
    // Looks at the first character, so an empty type means that no issue is expected.
    if (*c.type) {
      ASSERT_EQ(issues.size(), 1u) << c.body;
      EXPECT_EQ(issues[0].type, c.type);
      // Part 0 of the location is the source and part 1 the field's name. std::get would throw if
      // the part held the other alternative.
      EXPECT_EQ(std::get<std::string>(issues[0].loc[1]), "n");
    } else {
      EXPECT_TRUE(issues.empty()) << c.body;
    }
  }
}

TEST(Fields, BodyShapeErrors) {
  struct Case {
    const char* body;
    const char* type;
  } cases[] = {
      {"", "missing"},
      {"{not json", "json_invalid"},
      {"[1,2]", "model_attributes_type"},
      {"\"text\"", "model_attributes_type"},
  };
  for (const auto& c : cases) {
    auto req = body_req(c.body);
    // No getter is called in this test, so the one issue has to come from reading the body itself.
    auto f = Fields::body(req);
    auto issues = issues_of(f);
    ASSERT_EQ(issues.size(), 1u) << c.body;
    EXPECT_EQ(issues[0].type, c.type) << c.body;
    EXPECT_EQ(std::get<std::string>(issues[0].loc[0]), "body");
  }
  auto empty = body_req("");
  // Passing false makes the body optional: the empty body that was "missing" above is now
  // accepted.
  EXPECT_TRUE(Fields::body(empty, false).ok());
}

TEST(Fields, StringsBooleansAndCollectedErrors) {
  // "TRUE" counts as a boolean and "yes" does not. The value of t has three characters, over the
  // limit of 2, and o is an array where an object is wanted.
  auto req = body_req(R"({"s": 3, "b": "TRUE", "c": "yes", "t": "中文字", "o": [1]})");
  auto f = Fields::body(req);
  EXPECT_FALSE(f.opt_str("s"));
  EXPECT_EQ(f.opt_bool("b"), true);
  EXPECT_FALSE(f.opt_bool("c"));
  EXPECT_FALSE(f.opt_str("t", {.max_length = 2}));
  EXPECT_FALSE(f.opt_object("o"));
  f.req_str("absent");
  auto issues = issues_of(f);
  // Issues keep the order of the getter calls: s, c, t, o, absent. Six fields were read, but b was
  // good and adds nothing.
  ASSERT_EQ(issues.size(), 5u);
  EXPECT_EQ(issues[0].type, "string_type");
  EXPECT_EQ(issues[1].type, "bool_parsing");
  EXPECT_EQ(issues[2].type, "string_too_long");
  EXPECT_EQ(issues[3].type, "dict_type");
  EXPECT_EQ(issues[4].type, "missing");
  EXPECT_EQ(issues[4].msg, "Field required");
}

TEST(Fields, QueryAndPath) {
  Request r;
  r.query = {{"force", "true"}, {"id", "1"}, {"id", "2"}, {"limit", "x"}};
  auto q = Fields::query(r);
  EXPECT_EQ(q.opt_bool("force"), true);
  // The repeated key yields one list with the values in query order.
  EXPECT_EQ(q.opt_int_list("id"), (std::vector<long long>{1, 2}));
  EXPECT_FALSE(q.opt_int("limit"));
  // Only limit failed, so entry 0 is its issue, and its location starts with "query" instead of
  // "body".
  EXPECT_EQ(std::get<std::string>(issues_of(q)[0].loc[0]), "query");

  r.path_params = {{"account_id", "abc"}};
  // path_int throws by itself; there is no collecting and no check() to call.
  EXPECT_THROW(path_int(r, "account_id"), ValidationError);
  r.path_params = {{"account_id", "42"}};
  EXPECT_EQ(path_int(r, "account_id"), 42);
}

TEST(Router, FirstMatchingRowWinsAndParamsAreFilled) {
  Router router;
  std::string hit;
  router.get("/api/emails/search", [&](Request&, Response&) { hit = "search"; });
  router.get("/api/emails/{email_id}", [&](Request& r, Response&) { hit = "one:" + r.path_params["email_id"]; });
  router.post("/api/emails/{email_id}/action", [&](Request&, Response&) { hit = "action"; });
  router.get("/api/files/{path:path}", [&](Request& r, Response&) { hit = "file:" + r.path_params["path"]; });

  // A HEAD request is served by the GET row. A known path with an unsupported method gives no
  // route, just like an unknown path. {email_id} matches neither an empty segment nor one holding
  // a slash, while {path:path} takes a/b/c.txt whole.
  struct Case {
    const char* method;
    const char* path;
    const char* hit;  // nullptr: no route
  } cases[] = {
      {"GET", "/api/emails/search", "search"},
      {"GET", "/api/emails/17", "one:17"},
      {"HEAD", "/api/emails/17", "one:17"},
      {"POST", "/api/emails/17/action", "action"},
      {"GET", "/api/emails/17/action", nullptr},
      {"DELETE", "/api/emails/17", nullptr},
      {"GET", "/api/emails/", nullptr},
      {"GET", "/api/emails", nullptr},
      {"GET", "/api/files/a/b/c.txt", "file:a/b/c.txt"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    hit.clear();
    // Null when no row fits. On a match the parameters are stored in r, so the handler has to be
    // given this same Request.
    const Handler* h = router.match(r);
    if (!c.hit) {
      EXPECT_EQ(h, nullptr) << c.method << " " << c.path;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.method << " " << c.path;
    Response res;
    (*h)(r, res);
    EXPECT_EQ(hit, c.hit);
  }
}
