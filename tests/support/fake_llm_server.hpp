// A scripted OpenAI-compatible model endpoint on 127.0.0.1 for tests. It speaks
// the real protocol: one-shot JSON answers, server-sent event streams whose
// bytes are written in small slices (so lines, JSON and UTF-8 sequences arrive
// split), a usage chunk when the request asks for one, and "[DONE]". Replies
// are queued per request; modes make it refuse `stream_options` or `tools`
// with 400 the way older or stricter servers do. Every request is recorded so
// tests can compare the exact bodies sent.
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace velmo::test {

struct LlmRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the Authorization header
  std::string body;
  Json json;  // the body parsed (null when it is not JSON)
};

// The answer to one request.
struct LlmReply {
  enum class Kind { chunks, sse, status, raw, models };
  Kind kind = Kind::chunks;
  // chunks: chat.completion.chunk objects (their `choices` deltas); streamed as
  // SSE with a usage chunk and [DONE], or merged into one JSON answer when the
  // request did not ask for a stream.
  std::vector<Json> chunks;
  long long prompt_tokens = 11, completion_tokens = 7;
  // sse: these exact bytes, each entry written on its own.
  std::vector<std::string> writes;
  // status/raw: the status and body as given.
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // streams: bytes per write, pause between writes, silence held after the
  // last write before the stream ends, and a stream that never ends (a
  // content chunk per pause until the client leaves).
  size_t slice = 7;
  std::chrono::milliseconds gap{1};
  std::chrono::milliseconds hold{0};
  bool endless = false;
  // The connection is dropped after the last write instead of ending the
  // stream (a model server that crashes or hangs up mid-answer).
  bool hang_up = false;
  // Silence before anything is answered (a model that is slow to start).
  std::chrono::milliseconds delay{0};

  // Text split into pieces of `piece_chars` code points.
  static LlmReply text(const std::string& content, size_t piece_chars = 3);
  static LlmReply from_chunks(std::vector<Json> chunks);
  static LlmReply sse(std::vector<std::string> writes);
  static LlmReply error(int status, std::string body);
  static LlmReply raw(std::string body, std::string content_type = "application/json");
  static LlmReply models(const std::vector<std::string>& ids);
};

// A choices delta chunk: {"choices": [{"index": 0, "delta": delta, "finish_reason": ...}]}.
Json delta_chunk(Json delta, const char* finish_reason = nullptr);
// A delta carrying one tool-call fragment.
Json tool_fragment(int index, const std::string& id, const std::string& name, const std::string& arguments);

class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:{port}/v1
  std::string base_url() const;

  // Queues the answer to the next request; with the queue empty the server
  // answers LlmReply::text("pong").
  void push(LlmReply reply);
  // Drops the queued answers nobody asked for (a run that stopped early for
  // an approval leaves the rest of its script behind).
  void clear_queue();
  // Answers built from the request itself, used while the queue is empty
  // (a model that classifies whatever ids it is sent).
  void respond_with(std::function<LlmReply(const LlmRequest&)> responder);
  void reject_stream_options(bool on) { reject_stream_options_ = on; }
  void reject_tools(bool on) { reject_tools_ = on; }

  std::vector<LlmRequest> requests() const;
  LlmRequest last() const;
  size_t request_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> reject_stream_options_{false};
  std::atomic<bool> reject_tools_{false};
};

}  // namespace velmo::test
