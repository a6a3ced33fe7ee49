// The scripted model endpoint: httplib routes that record each request and
// answer from the queue, streaming through a chunked content provider.
#include "support/fake_llm_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "util/text.hpp"

namespace velmo::test {

// Held by shared_ptr because the handler and the streaming callbacks use it as well as the server
// object. mu guards the queue, the responder and the request list; stopping is atomic so that
// waiting loops can poll it without the lock.
struct FakeLlmServer::State {
  mutable std::mutex mu;
  std::deque<LlmReply> queue;
  std::function<LlmReply(const LlmRequest&)> responder;
  std::vector<LlmRequest> requests;
  std::atomic<bool> stopping{false};
};

namespace {

// The blank line ends a server-sent event, so each chunk reaches the client's parser as one event.
std::string _event(const Json& chunk) { return "data: " + dump_json(chunk) + "\n\n"; }

Json _usage(const LlmReply& r) {
  return {{"prompt_tokens", r.prompt_tokens},
          {"completion_tokens", r.completion_tokens},
          {"total_tokens", r.prompt_tokens + r.completion_tokens}};
}

// A chunk with the envelope fields real servers send around the choices.
Json _envelope(const Json& chunk, const std::string& model) {
  Json out = {{"id", "chatcmpl-test"}, {"object", "chat.completion.chunk"}, {"created", 1700000000}, {"model", model}};
  // Keys of the chunk overwrite the defaults, so a script can set its own id or model. A chunk
  // without choices, such as an error object, gets an empty array.
  for (auto it = chunk.begin(); it != chunk.end(); ++it) out[it.key()] = it.value();
  if (!out.contains("choices")) out["choices"] = Json::array();
  return out;
}

// The SSE bytes of a chunk script for this request.
std::string _stream_bytes(const LlmReply& r, const Json& request) {
  std::string model = request.value("model", "");
  std::string out;
  for (const auto& chunk : r.chunks) out += _event(_envelope(chunk, model));
  // The usage event is sent only when the request asked for it. It has empty choices and comes
  // after the scripted chunks, just before [DONE].
  bool usage = request.contains("stream_options") && request["stream_options"].value("include_usage", false);
  if (usage) out += _event(_envelope(Json{{"choices", Json::array()}, {"usage", _usage(r)}}, model));
  out += "data: [DONE]\n\n";
  return out;
}

// One JSON answer with the content and last finish reason of the chunks.
Json _one_shot(const LlmReply& r, const Json& request) {
  // Joins the text of the first choice of each chunk and keeps the last finish reason that is not
  // null. The chunks of text("pong") give the content "pong" and the reason "stop". Other delta
  // fields, tool calls among them, are not carried over.
  std::string content;
  Json finish = nullptr;
  for (const auto& chunk : r.chunks) {
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const Json& choice = chunk["choices"][0];
    if (choice.contains("delta") && choice["delta"].contains("content") && choice["delta"]["content"].is_string()) {
      content += choice["delta"]["content"].get<std::string>();
    }
    if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) finish = choice["finish_reason"];
  }
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", request.value("model", "")},
          {"choices", Json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", finish}}})},
          {"usage", _usage(r)}};
}

void _refuse(httplib::Response& res, const std::string& message) {
  res.status = 400;
  res.set_content(dump_json(Json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}),
                  "application/json");
}

}  // namespace

// Sends a role chunk, then the text in pieces, then an empty delta with "stop"; empty content
// yields just the first and last. piece_chars counts UTF-8 characters and must be at least 1, or
// start would not advance. "无尽ab" with 2 gives "无尽" (6 bytes) and "ab".
LlmReply LlmReply::text(const std::string& content, size_t piece_chars) {
  LlmReply r;
  r.chunks.push_back(delta_chunk({{"role", "assistant"}, {"content", ""}}));
  size_t start = 0;
  while (start < content.size()) {
    size_t end = start;
    // Each round takes one lead byte and then its continuation bytes, which have the form
    // 10xxxxxx, so a piece never ends inside a character.
    for (size_t chars = 0; chars < piece_chars && end < content.size(); ++chars) {
      ++end;
      while (end < content.size() && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) ++end;
    }
    r.chunks.push_back(delta_chunk({{"content", content.substr(start, end - start)}}));
    start = end;
  }
  r.chunks.push_back(delta_chunk(Json::object(), "stop"));
  return r;
}

LlmReply LlmReply::from_chunks(std::vector<Json> chunks) {
  LlmReply r;
  r.chunks = std::move(chunks);
  return r;
}

// The strings go out exactly as given, one write each and with no [DONE] added, even if the
// request did not ask for a stream. This lets a test place the breaks between writes itself.
LlmReply LlmReply::sse(std::vector<std::string> writes) {
  LlmReply r;
  r.kind = Kind::sse;
  r.writes = std::move(writes);
  return r;
}

LlmReply LlmReply::error(int status, std::string body) {
  LlmReply r;
  r.kind = Kind::status;
  r.status = status;
  r.body = std::move(body);
  return r;
}

LlmReply LlmReply::raw(std::string body, std::string content_type) {
  LlmReply r;
  r.kind = Kind::raw;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

LlmReply LlmReply::models(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "test"}});
  return raw(dump_json(Json{{"object", "list"}, {"data", data}}));
}

// A null finish_reason becomes JSON null, as in the chunks before the last one of a stream.
Json delta_chunk(Json delta, const char* finish_reason) {
  return {{"choices", Json::array({{{"index", 0},
                                    {"delta", std::move(delta)},
                                    {"finish_reason", finish_reason ? Json(finish_reason) : Json(nullptr)}}})}};
}

// An empty id or name is left out, as in the later fragments of a streamed call, while arguments
// is always present. A call can be split into a first fragment with index 0, id, name and
// "{\"a\":" and a second with index 0 and "1}".
Json tool_fragment(int index, const std::string& id, const std::string& name, const std::string& arguments) {
  Json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = arguments;
  call["function"] = fn;
  return delta_chunk({{"tool_calls", Json::array({call})}});
}

FakeLlmServer::FakeLlmServer() : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);
  // The lambdas hold their own reference to the state. The handler also uses this for the reject
  // flags, so the object must outlive running requests, which the destructor's stop and join see
  // to.
  auto state = state_;
  auto handler = [this, state](const httplib::Request& req, httplib::Response& res) {
    LlmRequest record{req.method, req.path, req.get_header_value("Authorization"), req.body, nullptr};
    // A body that does not parse, such as the empty one of a GET, leaves json null. The contains()
    // checks below are then false.
    if (auto parsed = parse_json(req.body)) record.json = *parsed;
    // The answer when the queue is empty and no responder is set.
    LlmReply reply = LlmReply::text("pong");
    {
      // The request is recorded before any refusal, so refused requests count too, but they take
      // nothing from the queue. The responder runs under this lock and must not call push(),
      // requests() or other methods that take it, or it would deadlock.
      std::lock_guard lock(state->mu);
      state->requests.push_back(record);
      if (reject_stream_options_ && record.json.contains("stream_options")) {
        return _refuse(res, "Unrecognized request argument supplied: stream_options");
      }
      if (reject_tools_ && record.json.contains("tools")) {
        return _refuse(res, "this model does not support tools");
      }
      // Queued replies go before the responder: with one queued, the first request gets it and the
      // second reaches the responder.
      if (!state->queue.empty()) {
        reply = std::move(state->queue.front());
        state->queue.pop_front();
      } else if (state->responder) {
        reply = state->responder(record);
      }
    }
    // Waits in short naps outside the lock, so other requests proceed meanwhile and shutdown is
    // noticed within about 10 ms.
    for (auto until = std::chrono::steady_clock::now() + reply.delay;
         std::chrono::steady_clock::now() < until && !state->stopping;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool stream = record.json.is_object() && record.json.value("stream", false);
    std::string bytes;
    switch (reply.kind) {
      case LlmReply::Kind::status:
      case LlmReply::Kind::raw:
      case LlmReply::Kind::models:
        res.status = reply.kind == LlmReply::Kind::status ? reply.status : 200;
        res.set_content(reply.body, reply.content_type.c_str());
        return;
      case LlmReply::Kind::chunks:
        // A scripted chunk reply also serves a client that did not ask for streaming, as one JSON
        // object.
        if (!stream) {
          res.set_content(dump_json(_one_shot(reply, record.json)), "application/json");
          return;
        }
        bytes = _stream_bytes(reply, record.json);
        break;
      case LlmReply::Kind::sse:
        for (const auto& w : reply.writes) bytes += w;
        break;
    }
    // Slices of `slice` bytes, or the scripted writes one by one.
    auto writes = std::make_shared<std::vector<std::string>>();
    if (reply.kind == LlmReply::Kind::sse) {
      *writes = reply.writes;
    } else {
      // The cuts ignore event and character borders, which exercises the client's reassembly: 10
      // bytes with a slice of 4 go out as 4, 4 and 2. slice must not be 0.
      for (size_t i = 0; i < bytes.size(); i += reply.slice) writes->push_back(bytes.substr(i, reply.slice));
    }
    // The provider runs after this handler has returned, so what it needs lives in shared
    // pointers. The move comes last because the code above still reads reply.
    auto script = std::make_shared<LlmReply>(std::move(reply));
    res.set_chunked_content_provider(
        "text/event-stream", [state, writes, script](size_t, httplib::DataSink& sink) {
          for (const auto& w : *writes) {
            // Returning false aborts the response, so the client sees a chunked body without its
            // end.
            if (state->stopping || !sink.write(w.data(), w.size())) return false;
            if (script->gap.count()) std::this_thread::sleep_for(script->gap);
          }
          // After the scripted writes, keeps sending the same event until the client leaves or the
          // server stops.
          while (script->endless && !state->stopping) {
            std::string piece = "data: " + dump_json(delta_chunk({{"content", "无尽"}})) + "\n\n";
            if (!sink.write(piece.data(), piece.size())) return false;
            std::this_thread::sleep_for(script->gap);
          }
          if (script->hang_up) return false;  // the server drops the connection, no last chunk
          // Keeps the finished stream open for up to hold: the client has all the data, but the
          // closing chunk comes only with done(). A zero hold closes it at once.
          auto until = std::chrono::steady_clock::now() + script->hold;
          while (std::chrono::steady_clock::now() < until && !state->stopping && sink.is_writable()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          sink.done();
          return true;
        });
  };
  // The same handler takes every path, so the reply depends on the queue and the responder and not
  // on the URL.
  server_->Post(".*", handler);
  server_->Get(".*", handler);
  // Binding happens before the thread starts, so the port is known, and a failure is thrown to the
  // caller.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeLlmServer::~FakeLlmServer() {
  // Set before stop() so that handlers in a delay, gap or hold give up early, and the join does
  // not wait for the full scripted times.
  state_->stopping = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeLlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeLlmServer::push(LlmReply reply) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(reply));
}

// Drops only the replies still waiting; the responder and the recorded requests stay.
void FakeLlmServer::clear_queue() {
  std::lock_guard lock(state_->mu);
  state_->queue.clear();
}

// Replaces the earlier responder. An empty function brings back the "pong" answer.
void FakeLlmServer::respond_with(std::function<LlmReply(const LlmRequest&)> responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

std::vector<LlmRequest> FakeLlmServer::requests() const {
  // Returns a copy made under the lock, so a test can walk it while further requests arrive.
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

LlmRequest FakeLlmServer::last() const {
  std::lock_guard lock(state_->mu);
  if (state_->requests.empty()) throw std::runtime_error("fake model server: no request yet");
  return state_->requests.back();
}

size_t FakeLlmServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

}  // namespace velmo::test
