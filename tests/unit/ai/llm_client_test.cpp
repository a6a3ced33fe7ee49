// The model client against the scripted endpoint: exact request bodies, the
// three call shapes, the stream_options retry, errors with their status,
// time-outs and bounded replies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/llm_client.hpp"
#include "support/fake_llm_server.hpp"
#include "support/velmo_process.hpp"

using namespace velmo;
using namespace velmo::ai;
using velmo::test::FakeLlmServer;
using velmo::test::LlmReply;

namespace {

// Google Test builds a new fixture object for each test, so scripted replies, recorded requests
// and rejection switches set on `server` do not carry over from one test to the next.
class LlmClientTest : public ::testing::Test {
 protected:
  // Points the client at this fixture's server. The default key stands for a configured one; pass
  // std::nullopt or "" for a missing key. Tests that need another URL or time-out change the
  // returned copy.
  AiConfig config(std::optional<std::string> key = "sk-test") {
    return AiConfig{server.base_url(), "m1", key};
  }
  Json two_messages() {
    return Json::array({Json{{"role", "system"}, {"content", "sys"}}, Json{{"role", "user"}, {"content", "问题"}}});
  }
  // Joins all pieces into one string. The consumer never asks to stop, so the bool from
  // iter_deltas is dropped. If the call throws, the text received so far is lost with it; a test
  // that needs the partial text must call iter_deltas itself.
  std::string stream_text(const AiConfig& c, Usage* usage = nullptr) {
    std::string got;
    iter_deltas(c, two_messages(), [&](std::string_view p) {
      got += p;
      return true;
    }, usage);
    return got;
  }
  FakeLlmServer server;
};

// A 10 MB answer, built without the JSON library to keep the test quick.
LlmReply huge_answer() {
  // 10u << 20 is 10,485,760 bytes, comfortably past the 8 MB limit that
  // UnusableAnswersAreClearErrors expects. The filler needs no JSON escaping.
  return LlmReply::raw(R"({"choices":[{"message":{"content":")" + std::string(10u << 20, 'x') + R"("}}]})");
}
LlmReply huge_stream() {
  // Each event carries 64u << 10 = 65,536 characters, and 160 of them add up to 10,485,760. No
  // single event comes near 8 MB, so the error appears only if the client adds up the size over
  // the whole stream.
  std::string event = R"(data: {"choices":[{"delta":{"content":")" + std::string(64u << 10, 'x') + "\"}}]}\n\n";
  return LlmReply::sse(std::vector<std::string>(160, event));
}

// The compact wire form of two_messages(); the two must be changed together. Bodies are compared
// as text, so key order counts: "role" has to stay before "content".
const char* MESSAGES_WIRE = R"([{"role":"system","content":"sys"},{"role":"user","content":"问题"}])";

}  // namespace

TEST_F(LlmClientTest, OneShotSendsExactBodyAndReadsContentAndUsage) {
  server.push(LlmReply::text("你好，世界"));
  // chat() turns its two strings into the same system and user messages as two_messages(), which
  // is why both calls in this test can be checked against MESSAGES_WIRE.
  ChatReply r = chat(config(), "sys", "问题");
  EXPECT_EQ(r.text, "你好，世界");
  EXPECT_EQ(r.usage.prompt_tokens, 11);
  EXPECT_EQ(r.usage.completion_tokens, 7);
  auto req = server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.authorization, "Bearer sk-test");
  EXPECT_EQ(req.body, std::string(R"({"model":"m1","messages":)") + MESSAGES_WIRE +
                          R"(,"max_tokens":2000,"temperature":0.3})");

  // No reply is scripted for this call, so it relies on the server giving a usable answer when its
  // queue is empty. Only the sampling values differ: 8192 and 0.7 replace the 2000 and 0.3 sent
  // when no Sampling is given.
  chat_messages(config(), two_messages(), Sampling{8192, 0.7});
  EXPECT_EQ(server.last().body, std::string(R"({"model":"m1","messages":)") + MESSAGES_WIRE +
                                    R"(,"max_tokens":8192,"temperature":0.7})");
}

TEST_F(LlmClientTest, MissingKeySendsEmptyBearer) {
  chat(config(std::nullopt), "s", "u");
  EXPECT_EQ(server.last().authorization, "Bearer EMPTY");
  chat(config(""), "s", "u");
  EXPECT_EQ(server.last().authorization, "Bearer EMPTY");
}

TEST_F(LlmClientTest, BaseUrlJoinsLikeOpenAiClients) {
  // The root carries no path, so the cases can show that "/v1" is kept when given and not added
  // when absent. The last case has spaces at both ends and two trailing slashes, all of which must
  // go before the endpoint path is appended.
  std::string root = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string base;
    const char* chat_path;
    const char* models_path;
  } cases[] = {
      {root + "/v1", "/v1/chat/completions", "/v1/models"},
      {root + "/v1/", "/v1/chat/completions", "/v1/models"},
      {root, "/chat/completions", "/models"},
      {root + "/", "/chat/completions", "/models"},
      {" " + root + "/api/openai/v1// ", "/api/openai/v1/chat/completions", "/api/openai/v1/models"},
  };
  for (const auto& c : cases) {
    AiConfig cfg = config();
    cfg.base_url = c.base;
    // The chat has to run before the model list is pushed: replies are handed out in request
    // order, and the chat would otherwise consume the list meant for list_models.
    chat(cfg, "s", "u");
    EXPECT_EQ(server.last().path, c.chat_path) << c.base;
    server.push(LlmReply::models({"a"}));
    EXPECT_TRUE(list_models(cfg).ok) << c.base;
    EXPECT_EQ(server.last().path, c.models_path) << c.base;
    EXPECT_EQ(server.last().method, "GET");
  }
  AiConfig bad = config();
  bad.base_url = "ftp://127.0.0.1/v1";
  EXPECT_THROW(chat(bad, "s", "u"), LlmError);
  // Five bases with one chat and one model list each make 10 requests. The count is unchanged
  // after the ftp URL, so that scheme is refused before anything is sent.
  EXPECT_EQ(server.request_count(), 10u);
}

TEST_F(LlmClientTest, StreamedTextDeliversPiecesAndUsage) {
  // The text has ten characters and is sent two per event, giving the five pieces expected below.
  // Each character takes three bytes in UTF-8, so slices of five bytes cut through characters, yet
  // the consumer must still see whole ones.
  LlmReply reply = LlmReply::text("流式的回答，带标点。", 2);
  reply.slice = 5;  // lines, JSON and UTF-8 sequences arrive split
  server.push(reply);
  Usage usage;
  std::vector<std::string> pieces;
  bool ended = iter_deltas(config(), two_messages(), [&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  }, &usage);
  EXPECT_TRUE(ended);
  EXPECT_EQ(pieces, (std::vector<std::string>{"流式", "的回", "答，", "带标", "点。"}));
  EXPECT_EQ(usage.prompt_tokens, 11);
  EXPECT_EQ(usage.completion_tokens, 7);
  EXPECT_EQ(server.last().body, std::string(R"({"model":"m1","messages":)") + MESSAGES_WIRE +
                                    R"(,"max_tokens":2000,"temperature":0.3,"stream":true,)"
                                    R"("stream_options":{"include_usage":true}})");
}

TEST_F(LlmClientTest, ServerRejectingStreamOptionsGetsOneRetryWithoutThem) {
  server.reject_stream_options(true);
  // One reply is enough for two requests: the rejection is produced by the switch above and takes
  // nothing from the queue, so this text is left for the retry.
  server.push(LlmReply::text("第二次成功"));
  Usage usage;
  EXPECT_EQ(stream_text(config(), &usage), "第二次成功");
  EXPECT_EQ(usage.prompt_tokens, 0);  // the retry cannot ask for usage
  EXPECT_EQ(usage.completion_tokens, 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].json.contains("stream_options"));
  EXPECT_EQ(reqs[1].body, std::string(R"({"model":"m1","messages":)") + MESSAGES_WIRE +
                              R"(,"max_tokens":2000,"temperature":0.3,"stream":true})");
}

TEST_F(LlmClientTest, AgentStepAssemblesInterleavedToolCallsLeniently) {
  using velmo::test::delta_chunk;
  using velmo::test::tool_fragment;
  // Fragments belong together by index, not by arrival. Index 0 joins its two argument parts into
  // {"query": "发票", "limit": 5}; index 1 joins "{\"id\": 4" and "2}" into {"id": 42}. The empty id
  // and name in later fragments must not erase "call_b" and "read_email".
  server.push(LlmReply::from_chunks({
      delta_chunk({{"role", "assistant"}, {"content", "先查"}}),
      tool_fragment(1, "call_b", "read_email", ""),
      tool_fragment(0, "", "search_emails", "{\"query\": \"发"),
      tool_fragment(1, "", "", "{\"id\": 4"),
      tool_fragment(0, "", "", "票\", \"limit\": 5}"),
      tool_fragment(1, "", "", "2}"),
      tool_fragment(2, "call_c", "list_folders", "[]"),
      tool_fragment(3, "call_d", "broken", "{\"a\": "),
      delta_chunk({{"content", "一下"}}, "tool_calls"),
  }));
  Json tools = Json::array({Json{{"name", "search_emails"}, {"description", "搜索"},
                                 {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}});
  std::vector<Json> events;
  StepResult step = iter_chat_step(config(), two_messages(), tools, "auto", [&](const Json& e) {
    events.push_back(e);
    return true;
  });
  EXPECT_EQ(step.content, "先查一下");
  EXPECT_EQ(step.finish_reason, "tool_calls");
  EXPECT_EQ(step.usage.prompt_tokens, 11);
  // Calls come out in index order although index 1 arrived first. Unusable arguments do not drop a
  // call: indexes 2 and 3 are kept with an empty object.
  ASSERT_EQ(step.tool_calls.size(), 4u);
  EXPECT_EQ(step.tool_calls[0].id, "call_0");  // no id sent for index 0
  EXPECT_EQ(step.tool_calls[0].name, "search_emails");
  EXPECT_EQ(step.tool_calls[0].arguments, Json::parse(R"({"query": "发票", "limit": 5})"));
  EXPECT_EQ(step.tool_calls[1].id, "call_b");
  EXPECT_EQ(step.tool_calls[1].arguments, Json::parse(R"({"id": 42})"));
  EXPECT_EQ(step.tool_calls[2].arguments, Json::object());  // an array is not arguments
  EXPECT_EQ(step.tool_calls[3].arguments, Json::object());  // broken JSON
  // Ten chunks give just two events, one for each piece of text. Tool fragments are reported only
  // through the returned StepResult.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json::parse(R"({"type": "text_delta", "delta": "先查"})"));

  // "auto" is never sent; the declarations are wrapped as functions.
  EXPECT_EQ(server.last().body,
            std::string(R"({"model":"m1","messages":)") + MESSAGES_WIRE +
                R"(,"max_tokens":2000,"temperature":0.3,"stream":true,"stream_options":{"include_usage":true},)"
                R"("tools":[{"type":"function","function":{"name":"search_emails","description":"搜索",)"
                R"("parameters":{"type":"object","properties":{}}}}]})");
  iter_chat_step(config(), two_messages(), tools, "none", [](const Json&) { return true; });
  EXPECT_EQ(server.last().json["tool_choice"], "none");
  // With no tools declared, tool_choice is left out as well, even though "none" was asked for and
  // is sent in the call above.
  iter_chat_step(config(), two_messages(), Json::array(), "none", [](const Json&) { return true; });
  EXPECT_FALSE(server.last().json.contains("tools"));
  EXPECT_FALSE(server.last().json.contains("tool_choice"));
}

TEST_F(LlmClientTest, RefusalsCarryTheirStatusAndFriendlyHint) {
  struct Case {
    int status;
    std::string body;
    bool hint;
  } cases[] = {
      {401, R"({"error": {"message": "Incorrect API key provided", "code": "invalid_api_key"}})", true},
      {500, "upstream exploded\n\n  badly", false},
      {404, "", false},
  };
  for (const auto& c : cases) {
    // A one-shot call makes one request, a streamed one makes two for each of these statuses. The
    // number of pushes must match, because a leftover reply would be served to the next case and
    // give it the wrong status.
    for (bool streamed : {false, true}) {
      server.push(LlmReply::error(c.status, c.body));
      if (streamed) server.push(LlmReply::error(c.status, c.body));  // the retry meets it too
      try {
        if (streamed) {
          stream_text(config());
        } else {
          chat(config(), "s", "u");
        }
        ADD_FAILURE() << "no error for " << c.status;
      } catch (const LlmError& e) {
        EXPECT_EQ(e.status(), c.status);
        std::string text = e.what();
        EXPECT_NE(text.find(std::to_string(c.status)), std::string::npos) << text;
        // The body sent was "upstream exploded\n\n  badly": runs of line breaks and spaces are
        // folded into one space in the message.
        if (c.status == 500) EXPECT_NE(text.find("upstream exploded badly"), std::string::npos) << text;
        std::string friendly = friendly_error(text);
        // friendly_error returns its input unchanged when it has no hint to add, so a difference
        // means a hint. It sees only the text, not the status; the wording "Authentication failed"
        // is enough without a 401.
        EXPECT_EQ(friendly != text, c.hint) << friendly;
      }
    }
  }
  EXPECT_EQ(friendly_error("Authentication failed"),
            "Authentication failed（提示：401 通常不是保存失败，而是该密钥已在服务商平台被删除/重置，请到控制台核对或重新生成）");
  EXPECT_EQ(friendly_error("Error code: 500"), "Error code: 500");
}

TEST_F(LlmClientTest, ToolRefusalReachesTheAgentAsStatus400) {
  server.reject_tools(true);
  Json tools = Json::array({Json{{"name", "t"}, {"description", "d"}, {"parameters", Json::object()}}});
  try {
    iter_chat_step(config(), two_messages(), tools, "auto", [](const Json&) { return true; });
    FAIL() << "no error";
  } catch (const LlmError& e) {
    // The status and the server's own wording both survive in the LlmError, so a caller can tell a
    // model without tool support from other failures.
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(std::string(e.what()).find("does not support tools"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 2u);  // first attempt and the retry without stream_options, no more
}

TEST_F(LlmClientTest, EventStreamQuirksAreParsed) {
  // CRLF and bare CR line ends, comments, keep-alive blank lines, other fields,
  // "data:" without a space, an event whose data is split over two lines of
  // JSON, and a connection held open after [DONE].
  LlmReply reply = LlmReply::sse({
      ": keep-alive\r\n\r\n",
      "event: message\r\nid: 1\r\ndata: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"一\"}}]}\r\n\r\n",
      "data:{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"二\"}}]}\r\r",
      "data: {\"choices\":[{\"index\":0,\n",
      "data: \"delta\":{\"content\":\"三\"},\"finish_reason\":\"stop\"}]}\n\n",
      ": ping\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":null}}\n\n",
      "data: [DONE]\n\n",
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"之后\"}}]}\n\n",
  });
  reply.hold = std::chrono::seconds(20);
  server.push(reply);
  Usage usage;
  // The text after [DONE] is missing, so reading ends at that marker. The event split over two
  // data lines parses because its break falls between JSON tokens. The usage chunk has empty
  // choices and adds no text, and its null token count reads as 0.
  EXPECT_EQ(stream_text(config(), &usage), "一二三");
  EXPECT_EQ(usage.prompt_tokens, 3);
  EXPECT_EQ(usage.completion_tokens, 0);
}

TEST_F(LlmClientTest, UnusableAnswersAreClearErrors) {
  struct Case {
    LlmReply reply;
    bool streamed;
    const char* message;
  } cases[] = {
      {LlmReply::raw("{\"choices\": [", "application/json"), false, "不是有效的 JSON"},
      {LlmReply::sse({"data: {\"choices\": [{\"delta\": {\"content\": \"x\"}}]}\n\n", "data: {broken\n\n"}), true,
       "流数据不是有效的 JSON"},
      {LlmReply::sse({"data: {\"error\": {\"message\": \"model overloaded\"}}\n\n"}), true, "模型服务返回错误：model overloaded"},
      {LlmReply::raw("{\"error\": {\"message\": \"quota exceeded\"}}"), false, "模型服务返回错误：quota exceeded"},
      {huge_answer(), false, "超过 8 MB"},
      {huge_stream(), true, "超过 8 MB"},
  };
  for (auto& c : cases) {
    // The fixture setting of 5 used elsewhere would cut the 10 MB replies into millions of writes;
    // slices of 1,048,576 bytes keep it to about ten.
    c.reply.slice = 1 << 20;
    server.push(c.reply);
    try {
      if (c.streamed) {
        stream_text(config());
      } else {
        chat(config(), "s", "u");
      }
      ADD_FAILURE() << "no error: " << c.message;
    } catch (const LlmError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // These replies are not HTTP refusals, so status stays 0 and only the message tells them
      // apart. One reply is scripted per case, including the stream that breaks after a valid
      // piece.
      EXPECT_EQ(e.status(), 0);
    }
  }
}

TEST_F(LlmClientTest, LenientShapesOfAnswers) {
  // No choices at all, null content: empty text, not an error.
  server.push(LlmReply::raw(R"({"usage": {"prompt_tokens": 5, "completion_tokens": 1}})"));
  // Usage is still read when choices are absent, so the token count is not lost with the text.
  ChatReply r = chat(config(), "s", "u");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.usage.prompt_tokens, 5);
  server.push(LlmReply::raw(R"({"choices": [{"message": {"role": "assistant", "content": null}}]})"));
  EXPECT_EQ(chat(config(), "s", "u").text, "");
  // A server that ignores `stream` and answers with one JSON object.
  server.push(LlmReply::raw(R"({"choices": [{"message": {"content": "整段"}, "finish_reason": "stop"}],
                                "usage": {"prompt_tokens": 2, "completion_tokens": 2}})"));
  Usage usage;
  EXPECT_EQ(stream_text(config(), &usage), "整段");
  EXPECT_EQ(usage.prompt_tokens, 2);
  // A stream cut before its last blank line still delivers its last event.
  server.push(LlmReply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"尾\"}}]}"}));
  EXPECT_EQ(stream_text(config()), "尾");
}

TEST_F(LlmClientTest, IdleStreamTimesOutButLongActiveStreamDoesNot) {
  AiConfig c = config();
  // The limit lies between the 0.2 s gap and the 1.6 s total of the first stream. A limit on the
  // whole reply would fail that stream; one on silence lets it finish.
  c.timeouts.idle = std::chrono::milliseconds(1000);

  // 1.6 s in total, never more than 0.2 s without data.
  std::vector<std::string> writes;
  for (int i = 0; i < 8; ++i) writes.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + "\"}}]}\n\n");
  LlmReply slow = LlmReply::sse(writes);
  slow.gap = std::chrono::milliseconds(200);
  server.push(slow);
  EXPECT_EQ(stream_text(c), "01234567");

  // One piece, then silence.
  LlmReply stalled = LlmReply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"半\"}}]}\n\n"});
  stalled.hold = std::chrono::seconds(30);
  server.push(stalled);
  std::string got;
  try {
    // Called directly instead of through stream_text so that `got` outlives the exception and
    // shows the piece delivered before the silence.
    iter_deltas(c, two_messages(), [&](std::string_view p) {
      got += p;
      return true;
    });
    FAIL() << "no time-out";
  } catch (const LlmError& e) {
    EXPECT_NE(std::string(e.what()).find("没有响应"), std::string::npos) << e.what();
  }
  EXPECT_EQ(got, "半");
  EXPECT_EQ(server.request_count(), 2u);  // a stream that had begun is not retried

  // A one-shot answer that never comes.
  LlmReply silent = LlmReply::sse({});
  // Nothing is written and the connection is held for 30 s, so the same 1 s limit must also end a
  // call that does not stream.
  silent.hold = std::chrono::seconds(30);
  server.push(silent);
  EXPECT_THROW(chat(c, "s", "u"), LlmError);
}

TEST_F(LlmClientTest, EndlessStreamStopsWhenTheConsumerLeaves) {
  LlmReply endless = LlmReply::sse({});
  endless.endless = true;
  server.push(endless);
  int pieces = 0;
  // The consumer returns false on its 50th call, since 50 < 50 fails, and gets no further piece.
  // iter_deltas then returns false, whereas a stream that ends by itself returns true.
  bool ended = iter_deltas(config(), two_messages(), [&](std::string_view) { return ++pieces < 50; });
  EXPECT_FALSE(ended);
  EXPECT_EQ(pieces, 50);
}

TEST_F(LlmClientTest, UnreachableEndpointFailsWithoutStatus) {
  AiConfig c = config();
  // Relies on nothing listening on the chosen port, so the failure happens while connecting and no
  // HTTP status exists to report.
  c.base_url = "http://127.0.0.1:" + std::to_string(velmo::test::free_port()) + "/v1";
  try {
    chat(c, "s", "u");
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(std::string(e.what()).find("无法连接模型服务"), std::string::npos) << e.what();
  }
}

TEST_F(LlmClientTest, ConnectionTestNeverRaises) {
  // The spaces and line break around the word must be trimmed from the reported reply.
  server.push(LlmReply::text("  pong\n"));
  Json ok = test_connection(config());
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["model"], "m1");
  EXPECT_EQ(ok["reply"], "pong");
  EXPECT_TRUE(ok["latency_ms"].is_number_integer());
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(server.last().body,
            R"({"model":"m1","messages":[{"role":"user","content":"Reply with the single word: pong"}],)"
            R"("max_tokens":10,"temperature":0.0})");

  server.push(LlmReply::error(401, R"({"error": {"message": "bad key"}})"));
  // The failure comes back as data, not as an exception: ok is false, reply is null, and error
  // holds the status, the body and the hint from friendly_error.
  Json failed = test_connection(config());
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["reply"].is_null());
  EXPECT_EQ(failed["error"], "HTTP 401: {\"error\": {\"message\": \"bad key\"}}"
                             "（提示：401 通常不是保存失败，而是该密钥已在服务商平台被删除/重置，请到控制台核对或重新生成）");
}

TEST_F(LlmClientTest, ModelListIsSortedAndDistinct) {
  server.push(LlmReply::models({"qwen-max", "deepseek-chat", "qwen-max", "gpt-4o"}));
  ModelList list = list_models(config());
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.models, (std::vector<std::string>{"deepseek-chat", "gpt-4o", "qwen-max"}));
  EXPECT_EQ(server.last().authorization, "Bearer sk-test");

  server.push(LlmReply::error(401, "unauthorized"));
  list = list_models(config());
  EXPECT_FALSE(list.ok);
  EXPECT_TRUE(list.models.empty());
  EXPECT_NE(list.error.find("提示：401"), std::string::npos);
  // Valid JSON of the wrong shape, an array instead of an object, is also reported through ok
  // rather than thrown.
  server.push(LlmReply::raw("[1, 2]"));
  EXPECT_FALSE(list_models(config()).ok);
}
