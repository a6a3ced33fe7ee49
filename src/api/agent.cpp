// Agent routes under /api/ai/agent: start or continue a run as a stream of
// server-sent events, inspect runs, decide and undo actions, and manage the
// audit log.
//
// A stream runs the agent loop on the HTTP worker thread that writes it. Every
// event is written the moment it happens and collected; once "data: [DONE]"
// has gone out, the events become the assistant message of the session. A
// client that goes away makes the next write fail: the run's sink then answers
// false, the loop saves the run "cancelled" before asking the model again, and
// nothing is stored.
#include <nlohmann/json.hpp>

#include <memory>

#include "agent/actions.hpp"
#include "agent/chats.hpp"
#include "agent/run_loop.hpp"
#include "agent/run_store.hpp"
#include "agent/segments.hpp"
#include "ai/profiles.hpp"
#include "api/agent_runs.hpp"
#include "api/event_stream.hpp"
#include "api/routers.hpp"
#include "db/connection.hpp"
#include "http/validation.hpp"
#include "util/text.hpp"

namespace velmo::api {

namespace {

// Shared by the run list and the run detail, which pass the columns to the client through
// to_json(): a column added here shows up in both answers. The pending_json column is left out on
// purpose of this list; the detail query adds it for itself.
constexpr const char* RUN_FIELDS = "id, session_id, mode, origin, status, steps, budget_used_ms, created_at, updated_at";

// Where a stream's events come from.
using Source = std::function<void(const agent::EventSink&)>;
// What to do with the collected events once the stream ended normally.
using Store = std::function<void(const Json& events)>;

// Both callbacks are moved into the stream's own callback, so they stay valid however late
// event_stream runs it. Anything they use must be captured by value for the same reason.
void _sse(http::Response& res, Source source, Store store) {
  event_stream(res, [source = std::move(source), store = std::move(store)](http::StreamSink& sink) {
    Json events = Json::array();
    bool gone = false;
    // Once a write has failed, gone stays set and the sink is not written to again, even if the
    // source goes on emitting. Events are still collected then, but the list is dropped at the
    // end.
    auto emit = [&](const Json& ev) {
      events.push_back(ev);
      if (!gone && !sink.write(sse_frame(ev))) gone = true;
      return !gone;
    };
    // An error from the source becomes an event and is not rethrown. The stream then ends in the
    // normal way, and the error is among the events handed to store. Handlers are tried in order,
    // so the specific one stands before the one for std::exception.
    try {
      source(emit);
    } catch (const ai::AINotConfigured&) {
      emit(Json{{"type", "error"}, {"error", MSG_AI_NOT_READY}});
    } catch (const std::exception& e) {
      // Made valid UTF-8 before the cut, so the cut works on well-formed text and the event can be
      // written as JSON.
      emit(Json{{"type", "error"}, {"error", text::utf8_prefix(text::to_valid_utf8(e.what()), 300)}});
    }
    if (gone || !sink.write(SSE_DONE)) return;  // abandoned: nothing is stored
    // Empty when the caller passed nullptr, as for a refused mode.
    if (store) store(events);
  });
}

std::vector<long long> _all_accounts() {
  std::vector<long long> ids;
  for (const auto& r : db::get_conn().all("SELECT id FROM accounts ORDER BY id")) ids.push_back(r.integer("id"));
  return ids;
}

// A NULL column and text that does not parse both give JSON null, so one damaged row does not fail
// a whole list.
Json _parsed(const db::Row& r, const char* col) {
  auto t = r.opt_text(col);
  auto parsed = t ? parse_json(*t) : std::nullopt;
  return parsed ? *parsed : Json(nullptr);
}

void _start(http::Request& req, http::Response& res) { stream_new_run(read_run_request(req), res); }

void _resume(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  long long run_id = f.req_int("run_id");
  // Optional, and passed on as it is: a resume without an answer stays distinct from one with an
  // empty text.
  auto answer = f.opt_str("answer");
  f.check();
  stream_resumed_run(run_id, answer, res);
}

// Rebuilds the steps of a run from the usage log, where the summary is the link to the run. For
// run 7 the prefix is "run 7 step ", 11 characters, and a row "run 7 step 3" leaves "3", returned
// as the number 3. The words after the id keep run 7 from matching the rows of run 70.
Json _run_steps(long long run_id) {
  Json steps = Json::array();
  std::string prefix = "run " + std::to_string(run_id) + " step ";
  for (const auto& r : db::get_conn().all(
           "SELECT model, prompt_tokens, completion_tokens, ok, summary, created_at FROM ai_logs "
           "WHERE task_type = 'agent' AND substr(summary, 1, ?) = ? ORDER BY id",
           {static_cast<long long>(prefix.size()), prefix})) {
    std::string rest = r.text("summary").substr(prefix.size());
    // At most 17 digits pass, which fits a long long, so stoll cannot throw. Anything else after
    // the prefix, or nothing at all, is returned as text.
    bool digits = !rest.empty() && rest.size() < 18 && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    steps.push_back(Json{{"step", digits ? Json(std::stoll(rest)) : Json(rest)},
                         {"model", r.text("model")},
                         {"prompt_tokens", r.integer("prompt_tokens")},
                         {"completion_tokens", r.integer("completion_tokens")},
                         {"ok", r.integer("ok") != 0},
                         {"at", r.text("created_at")}});
  }
  return steps;
}

void _run_detail(http::Request& req, http::Response& res) {
  long long run_id = http::path_int(req, "run_id");
  auto& conn = db::get_conn();
  // The joined text is a constant; the id from the path is bound as a parameter.
  auto row = conn.one(std::string("SELECT ") + RUN_FIELDS + ", pending_json FROM agent_runs WHERE id = ?", {run_id});
  if (!row) throw Error(ErrorKind::not_found, "运行不存在");
  Json run = row->to_json();
  // The raw text is taken out of the run, since its parsed form goes out as "pending" below. It is
  // read from the row, which still has it.
  run.erase("pending_json");
  static const char* RESUMABLE[] = {"waiting_approval", "paused_max_steps", "paused_budget", "waiting_input"};
  std::string status = row->text("status");
  // Depends on the status alone; whether a pending action exists plays no part.
  bool resumable = std::any_of(std::begin(RESUMABLE), std::end(RESUMABLE), [&](const char* s) { return status == s; });
  Json pending = _parsed(*row, "pending_json");
  Json pending_out = nullptr;
  // Without a pending object the answer has "pending": null. With one, missing or null args become
  // {} and a missing kind becomes "approval", so the client need not handle those gaps.
  if (pending.is_object()) {
    pending_out = Json{{"tool", pending.value("tool", Json(nullptr))},
                       {"args", pending.contains("args") && !pending["args"].is_null() ? pending["args"] : Json::object()},
                       {"kind", pending.value("kind", std::string("approval"))}};
  }
  res.set_json(Json{{"run", run}, {"resumable", resumable}, {"pending", pending_out}, {"steps", _run_steps(run_id)}});
}

void _actions(http::Request& req, http::Response& res) {
  auto f = http::Fields::query(req);
  std::string status = f.str_or("status", "");
  // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 9999 becomes 500.
  long long limit = std::clamp(f.int_or("limit", 100), 1LL, 500LL);
  f.check();
  // The LEFT JOIN keeps actions without a matching account in the list, with a null account_email.
  std::string sql =
      "SELECT a.*, acc.email AS account_email FROM ai_actions a LEFT JOIN accounts acc ON acc.id = a.account_id";
  // Values are added in the order of the question marks in the text: the status, if given, then
  // the limit. A new condition has to keep the two in step.
  std::vector<db::Param> params;
  if (!status.empty()) {
    sql += " WHERE a.status = ?";
    params.emplace_back(status);
  }
  sql += " ORDER BY a.id DESC LIMIT ?";
  params.emplace_back(limit);
  Json out = Json::array();
  for (const auto& r : db::get_conn().all_vec(sql, params)) {
    // Only the presence of undo data is reported, as "undoable"; its content is not sent.
    out.push_back(Json{{"id", r.integer("id")},
                       {"session_id", r.opt_integer("session_id") ? Json(*r.opt_integer("session_id")) : Json(nullptr)},
                       {"account_id", r.opt_integer("account_id") ? Json(*r.opt_integer("account_id")) : Json(nullptr)},
                       {"account_email", r.opt_text("account_email") ? Json(*r.opt_text("account_email")) : Json(nullptr)},
                       {"tool", r.text("tool")},
                       {"params", _parsed(r, "params_json")},
                       {"mode", r.text("mode")},
                       {"origin", r.text("origin")},
                       {"status", r.text("status")},
                       {"result", _parsed(r, "result_json")},
                       {"undoable", r.opt_text("undo_json").has_value()},
                       {"error", r.opt_text("error") ? Json(*r.opt_text("error")) : Json(nullptr)},
                       {"created_at", r.text("created_at")},
                       {"decided_at", r.opt_text("decided_at") ? Json(*r.opt_text("decided_at")) : Json(nullptr)}});
  }
  res.set_json(Json{{"actions", out}});
}

}  // namespace

// Works on the events _sse collected, in two passes. First the results of decided actions are
// patched into the history of the session, then all events together become one assistant message.
// A run without a session stores nothing.
void store_run_conversation(std::optional<long long> session_id, const std::optional<std::string>& profile_id,
                            const Json& events) {
  if (!session_id) return;
  for (const auto& ev : events) {
    // Skips events that are no tool result or have no integer action_id, since there is no action
    // to patch for them. The type test on action_id also keeps the get below from throwing.
    if (ev.value("type", "") != "tool_result" || !ev.contains("action_id") || !ev["action_id"].is_number_integer())
      continue;
    agent::patch_history(*session_id, ev["action_id"].get<long long>(), ev.value("ok", false),
                         ev.value("summary", std::string()));
  }
  Json segments = agent::build_segments(events);
  agent::append_message(*session_id, "assistant", agent::segments_text(segments), profile_model_name(profile_id), segments);
}

// An unknown run and a run without a session both give nullopt, which store_run_conversation takes
// as nothing to store.
std::optional<long long> run_session(long long run_id) {
  auto row = db::get_conn().one("SELECT session_id FROM agent_runs WHERE id = ?", {run_id});
  if (row && row->opt_integer("session_id")) return *row->opt_integer("session_id");
  return std::nullopt;
}

agent::RunRequest read_run_request(const http::Request& req) {
  auto f = http::Fields::body(req);
  agent::RunRequest run;
  run.question = f.req_str("question");
  auto history = f.opt_list("history");
  auto accounts = f.opt_int_list("account_ids");
  run.mode = f.str_or("mode", "approval");
  run.session_id = f.opt_int("session_id");
  run.profile_id = f.opt_str("profile_id");
  f.check();
  if (history) run.history = *history;
  // A missing and an empty list both mean every account. The ids are read now, so an account added
  // while the run is going on is not part of it.
  run.account_ids = accounts && !accounts->empty() ? *accounts : _all_accounts();
  return run;
}

// Runs before the stream is opened, so a failure here is raised to the caller and not sent as an
// event. The question is appended last: with an unknown session or an unusable profile it does not
// get into the history.
void open_session_turn(const agent::RunRequest& run) {
  if (!run.session_id) return;
  agent::require_session(*run.session_id);
  ai::resolve_config(run.profile_id);  // 400 with the configuration's message
  agent::append_message(*run.session_id, "user", run.question);
}

void stream_new_run(const agent::RunRequest& run, http::Response& res) {
  open_session_turn(run);
  // Answered as an error event in a stream, the form the client reads anyway. With no store
  // callback, no assistant message is written.
  if (run.mode != "approval" && run.mode != "auto") {
    _sse(res, [](const agent::EventSink& emit) { emit(Json{{"type", "error"}, {"error", "mode 需为 approval/auto"}}); },
         nullptr);
    return;
  }
  // The request is copied into both callbacks, because the reference belongs to the caller and may
  // be gone when they run.
  _sse(
      res, [run](const agent::EventSink& emit) { agent::run_stream(run, emit); },
      [run](const Json& events) { store_run_conversation(run.session_id, run.profile_id, events); });
}

// Unlike a new run, this appends no user message. The session is looked up from the run after the
// stream has ended, as the request carries just the run id.
void stream_resumed_run(long long run_id, const std::optional<std::string>& answer, http::Response& res) {
  _sse(
      res, [run_id, answer](const agent::EventSink& emit) { agent::resume_stream(run_id, answer, emit); },
      // The resume names no profile: the active one.
      [run_id](const Json& events) { store_run_conversation(run_session(run_id), std::nullopt, events); });
}

void register_agent_routes(http::Router& r, const ApiContext&) {
  r.post("/api/ai/agent/stream", _start);
  r.post("/api/ai/agent/resume", _resume);

  r.get("/api/ai/agent/runs", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    auto session = f.opt_int("session_id");
    long long limit = std::clamp(f.int_or("limit", 20), 1LL, 100LL);
    f.check();
    std::string sql = std::string("SELECT ") + RUN_FIELDS + " FROM agent_runs";
    // Filled in the order of the question marks: the session filter, if given, then the limit.
    std::vector<db::Param> params;
    if (session) {
      sql += " WHERE session_id = ?";
      params.emplace_back(*session);
    }
    sql += " ORDER BY id DESC LIMIT ?";
    params.emplace_back(limit);
    Json runs = Json::array();
    for (const auto& row : db::get_conn().all_vec(sql, params)) runs.push_back(row.to_json());
    res.set_json(Json{{"runs", runs}});
  });
  r.get("/api/ai/agent/runs/{run_id}", _run_detail);

  r.post("/api/ai/agent/action/{action_id}/decide", [](http::Request& req, http::Response& res) {
    long long id = http::path_int(req, "action_id");
    auto f = http::Fields::body(req);
    std::string decision = f.req_str("decision");
    auto args = f.opt_object("args");
    f.check();
    // Checked here so that execute_action receives one of these two words.
    if (decision != "approve" && decision != "reject")
      throw Error(ErrorKind::invalid_input, "decision 需为 approve/reject");
    // Absent args are passed as JSON null, which stays distinct from an empty object the client
    // sent.
    res.set_json(agent::execute_action(id, decision, args ? *args : Json(nullptr)));
  });
  r.post("/api/ai/agent/action/{action_id}/undo", [](http::Request& req, http::Response& res) {
    res.set_json(agent::undo_action(http::path_int(req, "action_id")));
  });
  r.get("/api/ai/agent/actions", _actions);
  r.del("/api/ai/agent/actions/{action_id}", [](http::Request& req, http::Response& res) {
    res.set_json(agent::delete_action(http::path_int(req, "action_id")));
  });
  r.del("/api/ai/agent/actions", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::query(req);
    // Without a scope the request is for failed actions, so a bare DELETE does not ask for more
    // than that.
    std::string scope = f.str_or("scope", "failed");
    f.check();
    res.set_json(agent::clear_actions(scope));
  });
}

}  // namespace velmo::api
