// The AI settings of the real binary against the scripted model endpoint: a
// profile saved with a key, the key never answered but sent as the bearer
// token, and the connection test and model listing over the wire.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_llm_server.hpp"
#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;

TEST(AiSettingsOverTheWire, ProfileKeyReachesTheEndpointButNeverTheBrowser) {
  FakeLlmServer llm;
  VelmoProcess velmo({.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
  auto created = velmo.send("POST", "/api/ai/profiles",
                            R"({"name": "本地", "base_url": ")" + llm.base_url() + R"(", "model": "qwen", "api_key": "sk-local-9"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = parse_json(created.body).value()["profile"]["id"];

  auto listed = velmo.get("/api/ai/profiles");
  EXPECT_EQ(listed.body.find("sk-local-9"), std::string::npos);
  EXPECT_EQ(parse_json(listed.body).value()["active_profile_id"], id);

  llm.push(LlmReply::text("pong"));
  auto tested = velmo.send("POST", "/api/ai/test", "{}");
  ASSERT_EQ(tested.status, 200);
  Json answer = parse_json(tested.body).value();
  EXPECT_EQ(answer["ok"], true) << tested.body;
  EXPECT_EQ(answer["reply"], "pong");
  EXPECT_EQ(llm.last().authorization, "Bearer sk-local-9");
  EXPECT_EQ(llm.last().json["messages"][0]["content"], "Reply with the single word: pong");

  llm.push(LlmReply::models({"qwen", "llama"}));
  auto models = velmo.send("POST", "/api/ai/models", R"({"profile_id": ")" + id + R"("})");
  EXPECT_EQ(parse_json(models.body).value(), Json::parse(R"({"ok": true, "models": ["llama", "qwen"], "error": null})"));
  EXPECT_EQ(llm.last().path, "/v1/models");
}
