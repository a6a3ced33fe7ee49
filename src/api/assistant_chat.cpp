// The assistant's chat routes under /api/ai: questions about a few selected
// messages (/chat) and the "manager" chat over an overview of recent mail
// (/chat-manager), each answered whole or as a text stream.
//
// Everything that can refuse the request (bad input, no messages, no AI
// configuration, an unknown session) is checked before a stream starts, so
// it is an ordinary error answer. Once streaming, a failure is one error
// frame, and "data: [DONE]" always ends the stream.
//
// A manager chat with a session stores the question before the model is
// asked and the answer once it is known. A streamed answer is stored even
// when it breaks off (the model failed, hung up or the client left): the
// session then keeps the part the user saw instead of losing it.
#include <nlohmann/json.hpp>

#include "agent/chats.hpp"
#include "ai/assistant_context.hpp"
#include "ai/errors.hpp"
#include "ai/profiles.hpp"
#include "ai/tasks.hpp"
#include "api/event_stream.hpp"
#include "api/routers.hpp"
#include "http/validation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

constexpr size_t STREAM_ERROR_CHARS = 300;

// Earlier turns as the client keeps them. Only the user's and the
// assistant's turns are taken: a "system" turn from outside would speak with
// the service's own voice.
std::vector<ai::ChatTurn> _history(http::Fields& f) {
  std::vector<ai::ChatTurn> turns;
  auto list = f.opt_list("history");
  if (!list) return turns;
  for (const auto& item : *list) {
    const Json* role = item.is_object() && item.contains("role") ? &item["role"] : nullptr;
    const Json* content = item.is_object() && item.contains("content") ? &item["content"] : nullptr;
    if (!role || !content || !role->is_string() || !content->is_string() || (*role != "user" && *role != "assistant")) {
      f.fail("history", "Input should be a list of objects with role (user or assistant) and text content");
      return {};
    }
    turns.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  return turns;
}

struct ContextChat {
  std::vector<long long> ids;
  std::string question;
  std::vector<ai::ChatTurn> history;
  std::optional<std::string> profile_id;
};

ContextChat _context_chat(const http::Request& req) {
  auto f = http::Fields::body(req);
  ContextChat c;
  auto email_id = f.opt_int("email_id");
  auto email_ids = f.opt_int_list("email_ids");
  c.question = f.req_str("question");
  c.history = _history(f);
  c.profile_id = f.opt_str("profile_id");
  f.check();
  if (email_ids && !email_ids->empty())
    c.ids = *email_ids;
  else if (email_id && *email_id != 0)
    c.ids = {*email_id};
  return c;
}

struct ManagerChat {
  std::string question;
  std::vector<ai::ChatTurn> history;
  std::optional<long long> account_id;
  long long days = 7;
  std::optional<long long> session_id;
  std::optional<std::string> profile_id;
};

ManagerChat _manager_chat(const http::Request& req) {
  auto f = http::Fields::body(req);
  ManagerChat c;
  c.question = f.req_str("question");
  c.history = _history(f);
  c.account_id = f.opt_int("account_id");
  c.days = f.int_or("days", 7);
  c.session_id = f.opt_int("session_id");
  c.profile_id = f.opt_str("profile_id");
  f.check();
  return c;
}

// Streams the pieces of a context chat as {"delta"} frames. `on_end` gets the
// pieces joined, whether the stream ended, broke off or was left by the
// client; it runs before the error frame goes out.
void _text_stream(http::Response& res, std::string context, std::string question, std::vector<ai::ChatTurn> history,
                  std::optional<long long> account_id, std::optional<std::string> profile_id,
                  std::function<void(const std::string&)> on_end) {
  event_stream(res, [=](http::StreamSink& sink) {
    std::string answer;
    bool gone = false;
    std::optional<std::string> failure;
    try {
      ai::chat_with_context_stream(context, question, history, account_id, profile_id, [&](std::string_view piece) {
        answer += piece;
        if (!sink.write(sse_frame(Json{{"delta", piece}}))) gone = true;
        return !gone;
      });
    } catch (const std::exception& e) {
      failure = text::utf8_prefix(text::to_valid_utf8(e.what()), STREAM_ERROR_CHARS);
    }
    if (on_end) {
      try {
        on_end(answer);
      } catch (const std::exception& e) {
        log::Logger("api.assistant").error("storing a streamed answer failed: {}", e.what());
      }
    }
    if (gone) return;
    if (failure && !sink.write(sse_frame(Json{{"error", *failure}}))) return;
    sink.write(SSE_DONE);
  });
}

void _chat(http::Request& req, http::Response& res) {
  ContextChat c = _context_chat(req);
  ai::EmailContext context = ai::email_context(c.ids);
  std::string answer = ai::run_ai_call(
      [&] { return ai::chat_with_context(context.text, c.question, c.history, context.account_id, c.profile_id); });
  res.set_json(Json{{"answer", answer}});
}

void _chat_stream(http::Request& req, http::Response& res) {
  ContextChat c = _context_chat(req);
  ai::EmailContext context = ai::email_context(c.ids);
  ai::resolve_config(c.profile_id);  // 400 with the configuration's message, before the stream
  _text_stream(res, std::move(context.text), std::move(c.question), std::move(c.history), context.account_id,
               std::move(c.profile_id), nullptr);
}

void _chat_manager(http::Request& req, http::Response& res) {
  ManagerChat c = _manager_chat(req);
  // The session is checked before the model is asked: an answer that could
  // not be stored would be paid for and lost.
  if (c.session_id) agent::require_session(*c.session_id);
  std::string overview = ai::mailbox_overview(c.account_id, c.days);
  std::string answer = ai::run_ai_call(
      [&] { return ai::chat_with_context(overview, c.question, c.history, std::nullopt, c.profile_id); });
  if (c.session_id) {
    agent::append_message(*c.session_id, "user", c.question);
    agent::append_message(*c.session_id, "assistant", answer, profile_model_name(c.profile_id));
  }
  res.set_json(Json{{"answer", answer}});
}

void _chat_manager_stream(http::Request& req, http::Response& res) {
  ManagerChat c = _manager_chat(req);
  ai::resolve_config(c.profile_id);
  if (c.session_id) agent::require_session(*c.session_id);
  std::string overview = ai::mailbox_overview(c.account_id, c.days);
  if (c.session_id) agent::append_message(*c.session_id, "user", c.question);
  std::function<void(const std::string&)> store;
  if (c.session_id) {
    store = [session = *c.session_id, model = profile_model_name(c.profile_id)](const std::string& answer) {
      if (!answer.empty()) agent::append_message(session, "assistant", answer, model);
    };
  }
  _text_stream(res, std::move(overview), std::move(c.question), std::move(c.history), std::nullopt,
               std::move(c.profile_id), std::move(store));
}

}  // namespace

void register_assistant_chat_routes(http::Router& r, const ApiContext&) {
  r.post("/api/ai/chat", _chat);
  r.post("/api/ai/chat/stream", _chat_stream);
  r.post("/api/ai/chat-manager", _chat_manager);
  r.post("/api/ai/chat-manager/stream", _chat_manager_stream);
}

}  // namespace velmo::api
