// The chat session routes and the message append used by the agent routes:
// titles, pinning and order, reading messages with segments, deletion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/chats.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// Checks chat sessions from two sides: the HTTP routes create, rename, pin, list and delete them,
// while agent::append_message writes messages straight into the store. Each test reads the effect
// back through the routes, or by SQL where a route cannot show it. Both sides work on the data
// directory that DataDirTest prepares, so an appended message is visible to the next request.
class ChatsApi : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
  }
  Json call(const std::string& method, const std::string& path, const std::string& body = "", int status = 200) {
    auto res = send(*service_, method, path, body);
    EXPECT_EQ(res.status, status) << method << " " << path << " " << res.body;
    return body_json(res);
  }
  std::unique_ptr<app::Service> service_;
};

TEST_F(ChatsApi, TitlesFollowTheFirstUserMessageUntilTheUserRenames) {
  Json s = call("POST", "/api/ai/chats", R"({"title": "   "})")["session"];
  EXPECT_EQ(s["title"], "新对话");
  EXPECT_EQ(s["pinned"], false);
  EXPECT_EQ(s["account_id"], nullptr);
  long long id = s["id"];
  // An assistant message arriving first must not become the title; the placeholder stays until a
  // user message comes.
  agent::append_message(id, "assistant", "先到的助理消息");
  EXPECT_EQ(call("GET", "/api/ai/chats/" + std::to_string(id))["session"]["title"], "新对话");
  agent::append_message(id, "user", "  第一行\n第二行，这是一段超过三十个字符的很长很长很长很长的问题  ");
  agent::append_message(id, "user", "后来的问题");
  Json got = call("GET", "/api/ai/chats/" + std::to_string(id));
  // The outer spaces are trimmed, the newline becomes one space, and the rest is cut to 30
  // characters, counted as characters and not as UTF-8 bytes. The later question leaves the title
  // alone.
  EXPECT_EQ(got["session"]["title"], "第一行 第二行，这是一段超过三十个字符的很长很长很长很长的问");
  ASSERT_EQ(got["messages"].size(), 3u);
  EXPECT_EQ(got["messages"][0]["segments"], nullptr);

  Json renamed = call("PATCH", "/api/ai/chats/" + std::to_string(id), R"({"title": " 我的标题 "})")["session"];
  EXPECT_EQ(renamed["title"], "我的标题");
  agent::append_message(id, "user", "再问");
  EXPECT_EQ(call("GET", "/api/ai/chats/" + std::to_string(id))["session"]["title"], "我的标题");
  call("PATCH", "/api/ai/chats/" + std::to_string(id), Json{{"title", std::string(61, 'x')}}.dump(), 422);
  // Clearing the title is allowed and brings the placeholder back, whereas 61 characters are
  // refused as invalid.
  EXPECT_EQ(call("PATCH", "/api/ai/chats/" + std::to_string(id), R"({"title": ""})")["session"]["title"], "新对话");
}

TEST_F(ChatsApi, PinnedFirstThenNewestActivityAndSegments) {
  long long a = call("POST", "/api/ai/chats", R"({"title": "A", "account_id": 1})")["session"]["id"];
  long long b = call("POST", "/api/ai/chats", R"({"title": "B"})")["session"]["id"];
  // Moves both sessions to the same old time, so the append to A is what puts it ahead of B.
  // Without this, sessions created in quick succession could tie.
  db::get_conn().run("UPDATE chat_sessions SET updated_at = '2020-01-01 00:00:00'");
  agent::append_message(a, "assistant", "答", "m1", Json::parse(R"([{"type": "text", "text": "答"}])"));
  Json list = call("GET", "/api/ai/chats")["sessions"];
  EXPECT_EQ(list[0]["id"], a);
  EXPECT_EQ(list[0]["message_count"], 1);
  std::string before = list[1]["updated_at"];
  Json pinned = call("PATCH", "/api/ai/chats/" + std::to_string(b), R"({"pinned": true})")["session"];
  // Pinning does not count as activity, so B comes first below because of its pin and not because
  // of a newer time.
  EXPECT_EQ(pinned["updated_at"], before);
  list = call("GET", "/api/ai/chats")["sessions"];
  EXPECT_EQ(list[0]["id"], b);
  Json msgs = call("GET", "/api/ai/chats/" + std::to_string(a))["messages"];
  EXPECT_EQ(msgs[0]["segments"][0]["type"], "text");
  EXPECT_EQ(msgs[0]["model"], "m1");
  // Stored segments that no longer parse are answered as null, and the message itself can still be
  // read.
  db::get_conn().run("UPDATE chat_messages SET segments_json = '{broken' WHERE session_id = ?", {a});
  EXPECT_EQ(call("GET", "/api/ai/chats/" + std::to_string(a))["messages"][0]["segments"], nullptr);

  EXPECT_EQ(call("DELETE", "/api/ai/chats/" + std::to_string(a)), (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/ai/chats/" + std::to_string(a), "", 404)["detail"], "会话不存在");
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?", {a}), 0);
  call("DELETE", "/api/ai/chats/" + std::to_string(a), "", 404);
  call("PATCH", "/api/ai/chats/9999", R"({"pinned": true})", 404);
}

}  // namespace
