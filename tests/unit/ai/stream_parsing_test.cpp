// The event-stream parser and the chunk assembler without a network: every
// split point of a stream, line-end variants, bounds, and tool-call slots.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "ai/sse_parser.hpp"
#include "ai/stream_assembler.hpp"

using namespace velmo;
using namespace velmo::ai;

namespace {

std::vector<std::string> events_of(const std::vector<std::string_view>& parts, size_t max = 4u << 20) {
  SseParser parser(max);
  std::vector<std::string> out;
  auto on = [&](std::string_view data) {
    out.emplace_back(data);
    return true;
  };
  for (auto p : parts) parser.feed(p, on);
  parser.finish(on);
  return out;
}

}  // namespace

TEST(SseParser, SameEventsWhateverTheChunkBoundaries) {
  const std::string stream =
      "\xEF\xBB\xBF: comment\r\n"
      "data: {\"a\":\"中文\"}\r\n\r\n"
      "event: x\nid: 7\nretry: 10\ndata:first\ndata: second\n\n"
      "data\n\n"
      "\n\n: ping\n\n"
      "data: cr only\r\r"
      "data: [DONE]\n\n"
      "data: unterminated";
  const std::vector<std::string> expected = {"{\"a\":\"中文\"}", "first\nsecond", "", "cr only", "[DONE]",
                                             "unterminated"};
  EXPECT_EQ(events_of({stream}), expected);
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); j += 5) {
      std::string_view s(stream);
      EXPECT_EQ(events_of({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), expected) << i << "," << j;
    }
  }
  // One byte at a time.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(events_of(bytes), expected);
}

TEST(SseParser, StopsWhenTheConsumerSaysSoAndBoundsLines) {
  SseParser parser;
  int seen = 0;
  parser.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&](std::string_view) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(parser.stopped());

  EXPECT_THROW(events_of({std::string(100, 'x')}, 64), SseOverflow);  // a line without end
  EXPECT_THROW(events_of({"data: " + std::string(40, 'x') + "\ndata: " + std::string(40, 'x') + "\n"}, 64),
               SseOverflow);  // data lines adding up
  EXPECT_EQ(events_of({"data: " + std::string(40, 'x') + "\n\n"}, 64).size(), 1u);
}

TEST(StreamAssembler, ArgumentsParseLeniently) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "{}"}, {"  ", "{}"}, {"[]", "{}"}, {"\"x\"", "{}"}, {"{\"a\":", "{}"}, {"null", "{}"},
      {"{\"a\": [1, {\"b\": null}]}", "{\"a\": [1, {\"b\": null}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_arguments_lenient(c.text), Json::parse(c.expected)) << c.text;
}

TEST(StreamAssembler, SlotsUsageFinishAndOddChunks) {
  StreamAssembler a;
  EXPECT_EQ(a.apply(R"({"choices":[{"delta":{"content":"A"}}]})"), "A");
  // A chunk with an empty choices list carries only usage; choices without
  // delta, chunks that are not objects and an empty data field change nothing.
  EXPECT_EQ(a.apply(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4.0}})"), "");
  EXPECT_EQ(a.apply(R"({"choices":[{"finish_reason":null}]})"), "");
  EXPECT_EQ(a.apply("[1,2]"), "");
  EXPECT_EQ(a.apply(""), "");
  // Index missing: the position in the list; arguments sent whole as an object.
  a.apply(R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"n","arguments":{"k":1}}}]}}]})");
  a.apply(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"name":"m"}}]},"finish_reason":"length"}]})");
  a.apply(R"({"choices":[{"delta":{},"finish_reason":""}]})");
  EXPECT_TRUE(a.usage_reported());
  StepResult r = a.result();
  EXPECT_EQ(r.content, "A");
  EXPECT_EQ(r.usage.prompt_tokens, 9);
  EXPECT_EQ(r.usage.completion_tokens, 4);
  EXPECT_EQ(r.finish_reason, "length");  // the last non-empty one
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "x");
  EXPECT_EQ(r.tool_calls[0].arguments, Json::parse(R"({"k":1})"));
  EXPECT_EQ(r.tool_calls[1].id, "call_5");
  EXPECT_EQ(r.tool_calls[1].name, "m");
  EXPECT_EQ(r.tool_calls[1].arguments, Json::object());

  a.apply("[DONE]");
  EXPECT_TRUE(a.done());
  EXPECT_EQ(a.apply(R"({"choices":[{"delta":{"content":"late"}}]})"), "");
}

// Counts from the endpoint that do not fit a long long are clamped.
TEST(StreamAssembler, UsageCountsOutOfRange) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  struct Case {
    const char* usage;
    long long prompt;
  } cases[] = {
      {R"({"prompt_tokens": 44444444444444444444444444449})", kMax},  // parsed as a double
      {R"({"prompt_tokens": 1e300})", kMax},
      {R"({"prompt_tokens": -1e300})", std::numeric_limits<long long>::min()},
      {R"({"prompt_tokens": 18446744073709551615})", kMax},  // unsigned, above the signed range
      {R"({"prompt_tokens": 12.9})", 12},
      {R"({"prompt_tokens": "12"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_usage(Json::parse(c.usage)).prompt_tokens, c.prompt) << c.usage;
}

TEST(StreamAssembler, BoundsWhatItKeeps) {
  StreamAssembler small(16);
  small.apply(R"({"choices":[{"delta":{"content":"0123456789"}}]})");
  EXPECT_THROW(small.apply(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"0123456789"}}]}}]})"),
               LlmError);
  StreamAssembler many;
  std::string calls;
  for (size_t i = 0; i <= MAX_TOOL_SLOTS; ++i) {
    if (i) calls += ",";
    calls += "{\"index\":" + std::to_string(i * 1000003) + "}";
  }
  EXPECT_THROW(many.apply(R"({"choices":[{"delta":{"tool_calls":[)" + calls + "]}}]}"), LlmError);
}
