// Hostile and malformed requests over a real socket: a clear 4xx, never a crash.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;

// One server process, started before the first test and deleted after the last, serves the whole
// suite, so settings changed by one test would be seen by the next. The tests send it requests and
// check the status, then read state back through the same process.
class HttpEdge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velmo_ = new VelmoProcess(); }
  static void TearDownTestSuite() {
    delete velmo_;
    velmo_ = nullptr;
  }
  static VelmoProcess* velmo_;
};
VelmoProcess* HttpEdge::velmo_ = nullptr;

TEST_F(HttpEdge, GuardOnTheWire) {
  EXPECT_EQ(velmo_->get("/api/health", {{"CF-Ray", "8c1"}}).status, 403);
  EXPECT_EQ(velmo_->get("/api/health", {{"Host", "evil.example"}}).status, 403);
  // The port in Host counts: localhost with port 1 is refused, while a bare localhost passes.
  EXPECT_EQ(velmo_->get("/api/health", {{"Host", "localhost:1"}}).status, 403);
  EXPECT_EQ(velmo_->get("/api/health", {{"Host", "localhost"}}).status, 200);
  auto r = velmo_->send("PUT", "/api/settings", R"({"ui_font":"compact"})", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parse_json(r.body).value()["detail"], "拒绝跨源请求");
  // Reading the setting back shows the refused PUT stored nothing; this needs ui_font to be
  // untouched by earlier tests.
  EXPECT_EQ(parse_json(velmo_->get("/api/settings").body).value()["ui_font"], "large");
}

TEST_F(HttpEdge, BadBodiesAreRefusedCleanly) {
  // The explicit length 25 keeps the NUL byte inside the string; 2 << 20 gives 2,097,152 unclosed
  // brackets.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"{", 422},
      {"[]", 422},
      {std::string("{\"digest_time\": \"07:00\0\"}", 25), 422},
      {"{\"ui_font\": \"\xff\xfe\"}", 422},
      {"{\"poll_interval_minutes\": 1e400}", 422},
      {std::string(2 << 20, '['), 422},
  };
  for (const auto& c : cases) {
    auto r = velmo_->send("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
  }
  EXPECT_EQ(velmo_->get("/api/health").status, 200);
}

TEST_F(HttpEdge, MethodsAndUnknownPaths) {
  auto r = velmo_->send("DELETE", "/api/settings");
  EXPECT_TRUE(r.status == 405 || r.status == 404) << r.status;
  r = velmo_->send("PATCH", "/nope", "{}");
  EXPECT_TRUE(r.status == 405 || r.status == 404) << r.status;
  EXPECT_EQ(velmo_->get("/api/health?x=%00").status, 200);
  // Only the body is checked, so any status passes.
  EXPECT_EQ(velmo_->get("/%2e%2e/%2e%2e/etc/passwd").body.find("root:"), std::string::npos);
}
