// Route precedence and row flags: a literal segment wins over a parameter and a
// parameter over a rest-of-path whatever order the rows were added in, which is
// what lets router modules join in any order without shadowing each other.
#include <gtest/gtest.h>

#include <algorithm>

#include "http/router.hpp"

using namespace velmo::http;

namespace {

// Makes a handler that writes its name and the captured parameters to *hit, for example "one
// email_id=17", so a single string shows which row ran and what it captured. The name is copied,
// but hit is kept as a pointer and must stay alive as long as the handler can be called.
Handler tag(std::string* hit, std::string name) {
  return [hit, name](Request& r, Response&) {
    *hit = name;
    // Each pattern in these tests has at most one parameter, so the order of this loop never
    // shows.
    for (const auto& [k, v] : r.path_params) *hit += " " + k + "=" + v;
  };
}

}  // namespace

TEST(Router, MostSpecificRowWinsInEitherOrder) {
  struct Row {
    const char* pattern;
    const char* name;
  };
  // In each group the looser pattern comes first. A router that took the first match in this order
  // would answer /api/jobs/active with "job job_id=active".
  const std::vector<Row> rows = {
      {"/api/emails/{email_id}", "one"},
      {"/api/emails/archived_pending", "pending"},
      {"/api/jobs/{job_id}", "job"},
      {"/api/jobs/active", "active"},
      {"/api/files/{rest:path}", "file"},
      {"/api/files/{id}/meta", "meta"},
      {"/api/files/index/meta", "index meta"},
      {"/api/a/{x}/b", "param then literal"},
      {"/api/a/c/{y}", "literal then param"},
  };
  struct Case {
    const char* path;
    const char* hit;
  } cases[] = {
      {"/api/emails/archived_pending", "pending"},
      {"/api/emails/17", "one email_id=17"},
      {"/api/jobs/active", "active"},
      {"/api/jobs/3", "job job_id=3"},
      {"/api/files/a/b.txt", "file rest=a/b.txt"},
      {"/api/files/7/meta", "meta id=7"},
      {"/api/files/index/meta", "index meta"},
      {"/api/a/c/b", "literal then param y=b"},  // the leftmost difference decides
  };
  // Each round fills a fresh router, the second with the stricter rows first, and both must give
  // the same hits.
  for (bool reversed : {false, true}) {
    std::vector<Row> order = rows;
    if (reversed) std::reverse(order.begin(), order.end());
    Router router;
    std::string hit;
    for (const auto& row : order) router.get(row.pattern, tag(&hit, row.name));
    for (const auto& c : cases) {
      Request r;
      r.method = "GET";
      r.path = c.path;
      // find also fills r.path_params, which the handler reads, so the same Request has to go to
      // both.
      const RouteRow* row = router.find(r);
      ASSERT_NE(row, nullptr) << c.path;
      Response res;
      // Cleared so that text left by the previous case cannot pass for this one.
      hit.clear();
      row->handler(r, res);
      EXPECT_EQ(hit, c.hit) << c.path << (reversed ? " (reversed)" : "");
    }
  }
}

TEST(Router, SameShapeKeepsRegistrationOrderAndRowsCarryFlags) {
  Router router;
  std::string hit;
  router.get("/api/x/{a}", tag(&hit, "first"));
  router.get("/api/x/{b}", tag(&hit, "second"));
  router.post("/api/ext/v1/search", tag(&hit, "search"),
              {.surface = Surface::external, .scope = Scope::read, .access = Access::read});
  // No access is given here; the check at the end expects write for this DELETE, while the GET row
  // without flags is expected to have read.
  router.del("/api/ext/v1/emails/{id}", tag(&hit, "delete"), {.surface = Surface::external, .scope = Scope::write});

  Request r;
  r.method = "GET";
  r.path = "/api/x/1";
  Response res;
  (*router.match(r))(r, res);
  // Both patterns fit equally well and differ only in the parameter's name, so the row added first
  // wins and the value is stored under a, not b.
  EXPECT_EQ(hit, "first a=1");

  // A GET row added without flags, which pins the defaults: the ui surface, no scope and read
  // access.
  const RouteRow& get = router.rows()[0];
  EXPECT_EQ(get.surface, Surface::ui);
  EXPECT_EQ(get.scope, Scope::none);
  EXPECT_EQ(get.access, Access::read);

  r.method = "POST";
  r.path = "/api/ext/v1/search";
  const RouteRow* search = router.find(r);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->surface, Surface::external);
  EXPECT_EQ(search->scope, Scope::read);
  EXPECT_EQ(search->access, Access::read);  // a POST that only reads says so

  r.method = "DELETE";
  r.path = "/api/ext/v1/emails/5";
  const RouteRow* del = router.find(r);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->access, Access::write);
  // The parameter is there although no handler has run, since find itself fills it.
  EXPECT_EQ(r.path_params["id"], "5");
}
