// The service in process over the agent fixture's mailbox and scripted
// model, for tests of the AI routes: plain calls, and the frames of a
// server-sent event answer with its framing checked on the way.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "support/service_client.hpp"
#include "unit/agent/agent_fixture.hpp"

namespace velmo::test {

// Sends requests to a service running inside the test process and returns the answers raw, as
// JSON, or as the decoded events of a stream. The service is created once the agent fixture has
// set up, so tests can script the model first and then make requests. A plain request is built by
// raw(), checked for status and parsed by call(); a streamed one goes from raw() into frames().
class AiApiTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  http::Response raw(const std::string& method, const std::string& path, const std::string& body = "") {
    Call c;
    c.method = method;
    c.path = path.substr(0, path.find('?'));
    c.body = body;
    if (auto q = path.find('?'); q != std::string::npos) {
      std::string rest = path.substr(q + 1);
      // Splits on '&', then on the first '=', without percent-decoding: "a=1&b" gives ("a", "1")
      // and ("b", ""). As pos may equal the size, an empty query or a trailing '&' adds a pair of
      // empty strings.
      for (size_t pos = 0; pos <= rest.size();) {
        size_t amp = rest.find('&', pos);
        std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = kv.find('=');
        c.query.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
      }
    }
    if (!body.empty()) c.headers.emplace_back("content-type", "application/json");
    return test::call(*service_, c);
  }
  Json call(const std::string& method, const std::string& path, const std::string& body = "", int status = 200) {
    auto res = raw(method, path, body);
    EXPECT_EQ(res.status, status) << method << " " << path << " " << res.body;
    return body_json(res);
  }
  // The frames of a stream; checks the framing on the way.
  std::vector<Json> frames(const http::Response& res) {
    EXPECT_EQ(res.content_type, "text/event-stream");
    EXPECT_EQ(res.header("Cache-Control"), "no-cache");
    EXPECT_EQ(res.header("X-Accel-Buffering"), "no");
    std::vector<Json> out;
    std::string body = res.body;
    const std::string done = "data: [DONE]\n\n";
    EXPECT_TRUE(body.size() >= done.size() && body.compare(body.size() - done.size(), done.size(), done) == 0) << body;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find("\n\n", pos);
      EXPECT_NE(end, std::string::npos);
      // EXPECT_NE records the failure but carries on. Without this break, pos would wrap round to
      // npos + 2 = 1 and the loop would scan the body again.
      if (end == std::string::npos) break;
      std::string frame = body.substr(pos, end - pos);
      EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
      if (frame != "data: [DONE]") out.push_back(Json::parse(frame.substr(6)));
      pos = end + 2;
    }
    return out;
  }
  Json messages(long long session) { return call("GET", "/api/ai/chats/" + std::to_string(session))["messages"]; }
  std::unique_ptr<app::Service> service_;
};

}  // namespace velmo::test
