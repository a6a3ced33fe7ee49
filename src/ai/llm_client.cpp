// Chat-completions calls over llm_http: request bodies, the one-shot answer,
// the two streamed shapes with their single retry, the connection test and
// the model listing.
#include "ai/llm_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "ai/llm_http.hpp"
#include "ai/sse_parser.hpp"
#include "ai/stream_assembler.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// friendly_error appends this to the endpoint's own text rather than replacing it, so the original
// error code stays readable in front of the hint.
constexpr const char* AUTH_HINT =
    "（提示：401 通常不是保存失败，而是该密钥已在服务商平台被删除/重置，请到控制台核对或重新生成）";

// Builds the body shared by the one-shot and streamed calls. Text calls pass a null `tools`;
// iter_chat_step passes the caller's declarations, which may be an empty array.
Json _request(const AiConfig& config, const Json& messages, Sampling sampling, bool stream, const Json* tools,
              std::string_view tool_choice) {
  Json body = Json::object();
  body["model"] = config.model;
  body["messages"] = messages;
  body["max_tokens"] = sampling.max_tokens;
  body["temperature"] = sampling.temperature;
  if (stream) {
    body["stream"] = true;
    // _stream looks this key up by name to decide whether a second attempt makes sense, so the
    // spelling there and here must agree.
    body["stream_options"] = {{"include_usage", true}};
  }
  // Null, non-array and empty `tools` all skip this block, and tool_choice is set inside it, so a
  // choice never travels without the tools it refers to.
  if (tools && tools->is_array() && !tools->empty()) {
    Json wire = Json::array();
    for (const auto& decl : *tools) wire.push_back({{"type", "function"}, {"function", decl}});
    body["tools"] = std::move(wire);
    if (!tool_choice.empty() && tool_choice != "auto") body["tool_choice"] = tool_choice;
  }
  return body;
}

// A null `body` selects a GET, as the model listing needs; otherwise HttpCall's default method,
// POST, stays in place.
HttpCall _call(const AiConfig& config, std::string resource, const Json* body, bool stream) {
  HttpCall call;
  call.url = endpoint_url(config.base_url, resource);
  call.api_key = config.api_key;
  call.timeouts = config.timeouts;
  if (body) {
    call.body = dump_json(*body);
  } else {
    call.method = "GET";
  }
  call.event_stream = stream;
  // A stream gets the larger limit because it counts all bytes on the wire, including the JSON
  // wrapped around each small piece. _stream applies the smaller limit itself when the answer
  // turns out to be plain JSON.
  call.max_body = stream ? MAX_STREAM_BYTES : MAX_REPLY_BYTES;
  return call;
}

// A whole JSON answer read into memory (bounded by the transport).
Json _read_json(const HttpCall& call) {
  std::string body;
  perform(call, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  auto parsed = parse_json(body);
  if (!parsed) {
    // An unparsable body can be anything, such as an HTML page, so a short excerpt is quoted and
    // made valid UTF-8 before it goes into the error text.
    throw LlmError("模型服务返回的内容不是有效的 JSON：" + text::to_valid_utf8(text::utf8_prefix(body, 200)));
  }
  return std::move(*parsed);
}

// A one-shot answer's message, as a stream chunk (servers that ignore `stream`
// answer this way; the assembler then treats it like a one-chunk stream).
Json _as_chunk(const Json& response) {
  // Starts as an empty object and gains just the members that were found, so an unexpected answer
  // yields an empty or partial chunk instead of an exception.
  Json chunk = Json::object();
  if (!response.is_object()) return chunk;
  if (auto usage = response.find("usage"); usage != response.end()) chunk["usage"] = *usage;
  if (auto error = response.find("error"); error != response.end()) chunk["error"] = *error;
  auto choices = response.find("choices");
  // Usage and error were copied before this check, so an answer that carries an error and no
  // choices still hands that error to the assembler.
  if (choices == response.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return chunk;
  }
  const Json& choice = (*choices)[0];
  Json delta = Json::object();
  if (auto message = choice.find("message"); message != choice.end() && message->is_object()) {
    delta = *message;
    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      for (size_t i = 0; i < calls->size(); ++i) {
        // Streamed tool calls carry an index that tells them apart, while one-shot answers list
        // them by position. The position fills the gap: two calls without an index get 0 and 1. An
        // index already present is kept.
        if ((*calls)[i].is_object() && !(*calls)[i].contains("index")) (*calls)[i]["index"] = i;
      }
    }
  }
  Json out_choice = {{"index", 0}, {"delta", delta}};
  if (auto finish = choice.find("finish_reason"); finish != choice.end()) out_choice["finish_reason"] = *finish;
  chunk["choices"] = Json::array({out_choice});
  return chunk;
}

// One streamed call: the first attempt asks for usage in the stream; when the
// request fails before its stream began it is sent once more without that
// field. `on_piece` returning false abandons the stream. Returns whether the
// stream ended (true) or was abandoned (false); `out` holds what arrived.
bool _stream(const AiConfig& config, Json body, const std::function<bool(const std::string&)>& on_piece,
             StreamAssembler& out, Usage* usage) {
  // Makes at most two passes. Parser, assembler and flags are declared inside the loop so that
  // nothing from a failed first attempt leaks into the second.
  for (int attempt = 0;; ++attempt) {
    StreamAssembler assembler;
    SseParser parser;
    bool started = false;
    bool abandoned = false;
    bool plain_json = false;  // a server that ignored `stream` and answered with one JSON object
    std::string plain;
    auto deliver = [&](const std::string& piece) {
      // Usage is copied before the piece is handed on, so the caller has the figures even if it
      // abandons the stream at this very piece.
      if (usage && assembler.usage_reported()) *usage = assembler.usage();
      if (!piece.empty() && !on_piece(piece)) abandoned = true;
      return !abandoned;
    };
    // Returning false stops the parser, either because the consumer gave up or because the
    // assembler saw the end. The order matters: done() must be asked after apply() has taken in
    // the event.
    auto on_event = [&](std::string_view data) { return deliver(assembler.apply(data)) && !assembler.done(); };
    try {
      perform(
          _call(config, "chat/completions", &body, true),
          [&](std::string_view bytes) {
            if (plain_json) {
              // The transport allows 64 MB here because the request was made as a stream. A plain
              // JSON answer is held in memory whole, so it is kept to the 8 MB of a one-shot
              // reply.
              if (plain.size() + bytes.size() > MAX_REPLY_BYTES) {
                throw LlmError(fmt::format("模型服务的回复超过 {} MB，已中止", MAX_REPLY_BYTES >> 20));
              }
              plain.append(bytes);
              return true;
            }
            try {
              parser.feed(bytes, on_event);
            } catch (const SseOverflow& e) {
              // Turned into LlmError so that callers meet one error type. perform catches it in
              // the libcurl callback and rethrows it after the transfer has ended.
              throw LlmError(std::string("模型服务的流数据异常：") + e.what());
            }
            // False ends the transfer early and perform returns normally, so a finished or
            // abandoned stream does not wait for the server to close the connection.
            return !parser.stopped();
          },
          [&](const HttpOutcome& head) {
            // perform calls this for 2xx answers just before the first body bytes. A refusal such
            // as HTTP 400 therefore leaves `started` false, and plain_json is settled before the
            // body callback reads it.
            started = true;
            plain_json = head.content_type == "application/json";
          });
      if (plain_json) {
        auto response = parse_json(plain);
        if (!response) {
          throw LlmError("模型服务返回的内容不是有效的 JSON：" + text::to_valid_utf8(text::utf8_prefix(plain, 200)));
        }
        // The whole answer goes through the same path as a streamed event, so on_piece gets the
        // text in one piece and `usage` is filled in the same way.
        deliver(assembler.apply_chunk(_as_chunk(*response)));
      } else if (!abandoned && !assembler.done()) {
        // Reached when the connection closed without an end seen by the assembler; the parser then
        // gets the chance to deliver what it still holds.
        parser.finish(on_event);
      }
    } catch (const LlmError&) {
      // Once the stream has begun, pieces may already have reached the consumer, and sending again
      // would repeat them. Before that, any LlmError qualifies, including a failed connection or a
      // time-out, so the wait can double.
      if (attempt == 0 && !started && body.contains("stream_options")) {
        body.erase("stream_options");
        continue;
      }
      throw;
    }
    // `out` is assigned on normal return, abandoned or not; when an error is thrown it keeps its
    // previous value.
    out = std::move(assembler);
    return !abandoned;
  }
}

}  // namespace

ChatReply chat(const AiConfig& config, std::string_view system, std::string_view user, Sampling sampling) {
  Json messages = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
  return chat_messages(config, messages, sampling);
}

// Lenient about shape: a JSON answer without a usable message gives an empty text, with usage if
// it was reported. Callers must be ready for an empty reply that is not an error.
ChatReply chat_messages(const AiConfig& config, const Json& messages, Sampling sampling) {
  Json body = _request(config, messages, sampling, false, nullptr, "auto");
  Json response = _read_json(_call(config, "chat/completions", &body, false));
  ChatReply reply;
  if (!response.is_object()) return reply;
  reply.usage = parse_usage(response.value("usage", Json()));
  auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty()) {
    // A 200 answer that carries only an error is a failure, not an empty reply.
    if (auto error = response.find("error"); error != response.end() && !error->is_null()) {
      throw LlmError("模型服务返回错误：" + error_member_text(*error));
    }
    return reply;
  }
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return reply;
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return reply;
  auto content = message->find("content");
  // Content may be null or a non-string value; the text then stays empty.
  if (content != message->end() && content->is_string()) reply.text = content->get<std::string>();
  return reply;
}

bool iter_deltas(const AiConfig& config, const Json& messages, const PieceFn& on_piece, Usage* usage,
                 Sampling sampling) {
  StreamAssembler result;
  // The assembled result is dropped, since the consumer has already received the text piece by
  // piece.
  return _stream(config, _request(config, messages, sampling, true, nullptr, "auto"),
                 [&](const std::string& piece) { return on_piece(piece); }, result, usage);
}

StepResult iter_chat_step(const AiConfig& config, const Json& messages, const Json& tools,
                          std::string_view tool_choice, const StepEventFn& on_event, Sampling sampling) {
  StreamAssembler result;
  // The returned flag is ignored, so an abandoned step and a finished one look alike to the
  // caller, who knows which it was from its own on_event. Usage travels inside the StepResult,
  // hence the null pointer.
  _stream(config, _request(config, messages, sampling, true, &tools, tool_choice),
          [&](const std::string& piece) { return on_event(Json{{"type", "text_delta"}, {"delta", piece}}); }, result,
          nullptr);
  return result.result();
}

std::string friendly_error(std::string_view error) {
  std::string lower = text::lower_ascii(error);
  // Works on the text because callers pass just what(); the transport writes a refusal as "HTTP
  // 401: ...", which the first test matches.
  if (error.find("401") != std::string_view::npos || lower.find("authentication") != std::string::npos ||
      lower.find("invalid_api_key") != std::string::npos) {
    return std::string(error) + AUTH_HINT;
  }
  return std::string(error);
}

Json test_connection(const AiConfig& config) {
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  try {
    Json messages = Json::array({Json{{"role", "user"}, {"content", "Reply with the single word: pong"}}});
    // Ten tokens at temperature 0 keep the probe short. The reply is not compared with "pong": any
    // answer that chat_messages accepts counts as ok, even an empty one.
    ChatReply reply = chat_messages(config, messages, Sampling{10, 0});
    long long latency = elapsed();
    return Json{{"ok", true},
                {"model", config.model},
                {"reply", std::string(text::trim(reply.text))},
                {"latency_ms", latency},
                {"error", nullptr}};
  } catch (const std::exception& e) {
    long long latency = elapsed();
    return Json{{"ok", false},
                {"model", config.model},
                {"reply", nullptr},
                {"latency_ms", latency},
                {"error", friendly_error(e.what())}};
  }
}

ModelList list_models(const AiConfig& config) {
  ModelList out;
  try {
    Json response = _read_json(_call(config, "models", nullptr, false));
    // Points into `response`, which must stay alive and unchanged until the loop below has
    // finished.
    const Json* data = nullptr;
    if (response.is_object()) {
      auto it = response.find("data");
      if (it != response.end() && it->is_array()) data = &*it;
    }
    // Caught by the handler below, so an unknown format is reported through `error` like a
    // transport failure.
    if (!data) throw LlmError("模型列表的格式无法识别");
    // The set both removes duplicates and sorts: ids "b", "a", "b" come out as "a", "b". Entries
    // without a non-empty string id are skipped, so a valid but empty list is still ok.
    std::set<std::string> ids;
    for (const auto& item : *data) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) ids.insert(id->get<std::string>());
    }
    out.models.assign(ids.begin(), ids.end());
    out.ok = true;
  } catch (const std::exception& e) {
    out.models.clear();
    out.error = friendly_error(e.what());
  }
  return out;
}

}  // namespace velmo::ai
