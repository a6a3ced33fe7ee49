// One leg of an agent run: budgets, the model call, final answers and nudges,
// the parallel read batch, the guarded one-by-one calls (unknown tool, allowed
// set, arguments, grants, ask_user, approval, daily limits), and resumption.
#include "agent/run_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/actions.hpp"
#include "agent/context.hpp"
#include "agent/protocol.hpp"
#include "agent/registry.hpp"
#include "agent/run_store.hpp"
#include "ai/errors.hpp"
#include "ai/llm_client.hpp"
#include "ai/profiles.hpp"
#include "ai/usage_log.hpp"
#include "db/connection.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::agent {

namespace {

// Also serves as a marker: drop_note in _leg finds the message to remove by comparing its content
// with this text.
const char* MSG_TIME_NOTE = "（系统提示：时间预算已到，请直接给出最终回答，不要再调用工具。）";
const char* MSG_NUDGE = "（系统提示：上一次响应为空（可能是思考超限被截断），请继续任务。）";
const char* MSG_EMPTY = "模型返回了空响应（思考 token 可能耗尽单步生成上限），请重试或换个说法。";
const char* MSG_MARKUP = "（模型输出了一段内部调用标记，已拦截、未执行任何操作。请重试或换个说法。）";
const char* MSG_DAILY_ACTIONS = "今日 AI 动作已达上限（200 次），为安全起见暂停执行，明天再试或到设置调整。";
// Stands in as the result of calls left over when a step stopped for the user; resume_stream adds
// it for each of them.
const char* MSG_SKIPPED =
    "（同批并行调用：因等待用户处理（审批/回答）未执行，已跳过。如仍需要请重新调用。）";
const char* MSG_CONTINUE = "（系统提示：你刚给出了进度小结，用户选择继续。请在已有进展上继续完成任务；已全部完成则直接说明。）";
const char* MSG_REJECTED = "用户拒绝了该操作。请尊重用户决定：调整方案或直接回答用户，不要再次尝试同类操作。";

// The consumer stopped reading; unwinds the leg so the run is saved "cancelled".
struct ConsumerGone {};

// Wraps the event sink and turns its false return into ConsumerGone. That type isn't derived from
// std::exception, so the std::exception handlers in the leg let it through to _drive.
class Emitter {
 public:
  explicit Emitter(const EventSink& sink) : sink_(sink) {}
  void operator()(const Json& event) {
    if (!sink_(event)) throw ConsumerGone{};
  }
  // Returns the sink's answer where operator() would throw, because it is called from inside the
  // model call's own callback. The caller passes the false on to stop the stream and raises
  // ConsumerGone later.
  bool piece(std::string_view delta) { return sink_(Json{{"type", "text_delta"}, {"delta", delta}}); }
  void done() { (*this)(Json{{"type", "done"}}); }
  // Sends the closing "done" as well, so a caller must return after it and emit nothing more.
  void error(const std::string& message) {
    (*this)(Json{{"type", "error"}, {"error", message}});
    done();
  }

 private:
  // A reference, not a copy: the sink must outlive the Emitter.
  const EventSink& sink_;
};

const log::Logger& _log() {
  static const log::Logger logger("agent");
  return logger;
}

Json _tool_result(const std::string& tool, const std::string& call_id, bool ok, const std::string& summary,
                  std::optional<long long> action_id = std::nullopt) {
  Json ev{{"type", "tool_result"}, {"tool", tool}, {"call_id", call_id}, {"ok", ok}, {"summary", summary}};
  // The key is present only for calls that have an action record, so a consumer can tell from it
  // whether there is an action to refer to.
  if (action_id) ev["action_id"] = *action_id;
  return ev;
}

// Used on resumption, where no fresh StepOutcome exists to say how the pending call was made.
std::string _mode_of(const RunState& s) { return s.native ? "native" : "json"; }

// The progress summary when a budget is used up; appended and emitted when
// the model gives one.
void _wrap_up(RunState& s, const ai::AiConfig& cfg, const std::string& reason, Emitter& emit) {
  // The instruction is only needed for this one call. It goes in as the last message and is taken
  // out again below, so a resumed run doesn't find an order to stop using tools.
  s.messages.push_back(Json{{"role", "user"},
                            {"content", "（系统提示：本轮运行预算已到（" + reason +
                                            "），请停止调用任何工具，直接给用户一段简短的中文进度小结：已完成什么、结论是什么；任务未完成时说明还差什么。不要提工具名、参数或内部术语。）"}});
  std::string summary;
  bool gone = false;
  try {
    // Native mode streams the summary piece by piece. The fallback protocol waits for the full
    // reply, since its text might be an action that must not be shown.
    if (s.native) {
      ai::StepResult r = ai::iter_chat_step(
          cfg, s.messages, Json::array(), "auto",
          [&](const Json& ev) {
            if (!emit.piece(ev.value("delta", std::string()))) {
              gone = true;
              return false;
            }
            return true;
          },
          ai::Sampling{AGENT_MAX_TOKENS, 0.3});
      // A reply that still asks for tools gives no summary, and its calls are neither run nor
      // recorded.
      summary = r.tool_calls.empty() ? r.content : "";
    } else {
      ai::ChatReply reply = ai::chat_messages(cfg, s.messages, ai::Sampling{AGENT_MAX_TOKENS, 0.3});
      auto action = parse_action(reply.text);
      summary = action ? "" : reply.text;
    }
  } catch (const std::exception&) {
    // A failed summary call isn't an error for the run; the caller goes on to save the pause
    // without a summary.
    summary.clear();
  }
  // Must come before the throw below, or the cancelled run would be saved with the instruction in
  // it. Nothing was appended since, so it is still the last element.
  s.messages.erase(s.messages.end() - 1);
  if (gone) throw ConsumerGone{};
  summary = std::string(text::trim(summary));
  if (!summary.empty()) {
    s.messages.push_back(Json{{"role", "assistant"}, {"content", summary}});
    emit(Json{{"type", "text"}, {"text", summary}});
  }
}

// Returns true when the leg is over: the run is then already saved as failed and the error sent,
// so the caller just returns.
bool _ends_leg_on_config_error(RunState& s, ai::AiConfig& cfg, Emitter& emit) {
  try {
    cfg = ai::resolve_config(s.profile_id);
    return false;
  } catch (const std::exception& e) {
    save_run(s, "failed");
    emit.error(e.what());
    return true;
  }
}

double _steady_seconds() {
  // The steady clock doesn't jump when the system time is changed. Its start is arbitrary, so only
  // differences between two readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void _leg(RunState& s, Emitter& emit, const ModelClock& clock_in) {
  // A caller can supply its own clock, for example to control the time budget; an empty one falls
  // back to the steady clock.
  const ModelClock clock = clock_in ? clock_in : ModelClock(_steady_seconds);
  ai::AiConfig cfg;
  if (_ends_leg_on_config_error(s, cfg, emit)) return;
  // Grants are read once for the leg, so a change the user makes in the meantime takes effect with
  // the next leg.
  std::set<std::string> grants = resolve_grants(s.account_ids);
  long long primary = s.primary();
  // The counts are loaded once and then raised in memory with each call, which lets later calls of
  // the same step see the earlier ones.
  DailyCounts counts = daily_counts(s.account_ids);
  s.daily_sends = counts.sends;
  s.daily_actions = counts.actions;
  Json decls = tool_declarations(s.allowed);
  // Both allowances hold for one leg and start afresh after a resumption.
  int overflow_retries = 1, nudges = 2;
  bool time_note_given = false;

  while (true) {
    // Checked before the model is called, so a leg makes at most MAX_STEPS counted steps. The
    // state is saved before "paused" goes out, so a consumer that resumes at once finds the run in
    // a resumable status.
    if (s.steps >= MAX_STEPS) {
      _wrap_up(s, cfg, "步数预算", emit);
      save_run(s, "paused_max_steps");
      emit(Json{{"type", "paused"}, {"reason", "max_steps"}, {"run_id", s.run_id}});
      emit.done();
      return;
    }
    // budget_used_s grows by the time spent on model calls, not on tools. Once it is used up, one
    // more call is made that should answer in text.
    bool force_text = s.budget_used_s >= TIME_BUDGET_S;
    bool note = false;
    // Native mode forbids tools through tool_choice "none" below. The fallback protocol declares
    // no tools that could be switched off, so it is told in a message instead.
    if (force_text && !s.native && !time_note_given) {
      s.messages.push_back(Json{{"role", "user"}, {"content", MSG_TIME_NOTE}});
      note = time_note_given = true;
    }
    auto drop_note = [&] {
      if (!note) return;
      // Searches by content from the end, because compaction below may change the list and a
      // remembered index could then point at another message.
      for (size_t i = s.messages.size(); i-- > 0;)
        if (s.messages[i].value("content", Json("")) == MSG_TIME_NOTE) {
          s.messages.erase(s.messages.begin() + static_cast<long>(i));
          break;
        }
      note = false;
    };
    micro_compact(s);
    maybe_autocompact(s, cfg);
    // Taken after both compaction steps, so it measures the messages about to be sent. It is
    // compared with the reported prompt tokens and also sizes the emergency window.
    long long estimate = estimate_messages(s.messages);
    double t0 = clock();
    auto elapsed = [&] { return clock() - t0; };

    StepOutcome out;
    try {
      ai::UsageRecord rec;
      // steps is raised only after a successful call, hence the + 1: the first call of run 12 is
      // logged as "run 12 step 1".
      rec.summary = "run " + std::to_string(s.run_id) + " step " + std::to_string(s.steps + 1);
      out = ai::record_usage("agent", cfg.model, primary ? std::optional(primary) : std::nullopt, rec, [&] {
        // s.native is read again on each pass because model_step may switch the run to the
        // fallback protocol, after which no declarations are sent.
        StepOutcome o = model_step(s, s.native ? decls : Json::array(), force_text ? "none" : "auto", cfg,
                                   [&](std::string_view piece) { return emit.piece(piece); });
        rec.usage = o.usage;
        return o;
      });
    } catch (const ai::AINotConfigured& e) {
      // The note is removed before saving on the error paths too, so that it doesn't stay in the
      // stored conversation.
      drop_note();
      save_run(s, "failed");
      emit.error(e.what());
      return;
    } catch (const std::exception& e) {
      drop_note();
      if (is_overflow_error(e.what()) && overflow_retries > 0) {
        --overflow_retries;
        // Aims at 85% of the estimate that was just rejected, but not below 16384: an estimate of
        // 100000 gives 85000, while 10000 gives 16384.
        s.emergency_window = std::max<long long>(16384, static_cast<long long>(estimate * 0.85));
        bool compacted = false;
        try {
          // The call is repeated only if compaction really shortened the conversation. A false
          // return or an exception here falls through, and the run fails with the model's first
          // error, not with that of the compaction.
          compacted = force_compact(s, cfg);
        } catch (const std::exception&) {
          compacted = false;
        }
        if (compacted) {
          // The failed call and the compaction count towards the time budget, but not as a step.
          s.budget_used_s += elapsed();
          // drop_note has already taken the note out, so the retry must be free to add it again.
          time_note_given = false;
          continue;
        }
      }
      save_run(s, "failed");
      emit.error(text::utf8_prefix(e.what(), 300));
      return;
    }
    if (out.abandoned) throw ConsumerGone{};
    s.budget_used_s += elapsed();
    s.steps += 1;
    // Skipped when the endpoint reports no usage. Otherwise the ratio moves 30% of the way to the
    // measured one: from 1.0, with 1300 tokens reported for an estimate of 1000, it becomes 0.7 +
    // 0.39 = 1.09. The clamp keeps one odd report from distorting it.
    if (out.usage.prompt_tokens > 0) {
      if (estimate > 0)
        s.token_ratio = std::clamp(0.7 * s.token_ratio + 0.3 * (static_cast<double>(out.usage.prompt_tokens) / estimate), 0.5, 4.0);
      s.last_prompt_tokens = out.usage.prompt_tokens;
    }
    drop_note();

    std::vector<ai::ToolCall> calls = std::move(out.calls);
    std::string content = out.content;
    // A model in native mode may still write its action as text. It becomes an ordinary call with
    // an id made from the step, such as "c3x", and the text is cleared so that it isn't recorded a
    // second time as content.
    if (out.mode == "native" && calls.empty() && !content.empty()) {
      if (auto action = parse_action(content)) {
        calls.push_back(ai::ToolCall{"c" + std::to_string(s.steps) + "x", action->tool, action->args});
        content.clear();
      }
    }

    // No calls means the leg ends here, unless the answer is empty and a nudge is left.
    if (calls.empty()) {
      std::string answer(text::trim(content));
      // The replacement is also what goes into the history, so the markup doesn't come back to the
      // model as its own earlier answer.
      if (has_call_markup(answer)) answer = MSG_MARKUP;
      if (!answer.empty()) {
        s.messages.push_back(Json{{"role", "assistant"}, {"content", answer}});
        // The note on failed operations is added only to the text sent out. The stored answer
        // lacks it, so the model doesn't read it later as its own words.
        long long failed = failed_writes(s.run_id);
        std::string receipt = failed > 0 ? "\n\n（注：本轮有 " + std::to_string(failed) +
                                               " 项操作未成功，详情见「设置-AI 用量-操作历史」。）"
                                         : "";
        save_run(s, "done");
        emit(Json{{"type", "text"}, {"text", answer + receipt}});
        emit.done();
        return;
      }
      // An empty reply gets two more chances in a leg, and the third one fails the run. Each
      // counts as a step, and the nudge stays in the conversation.
      if (nudges > 0) {
        --nudges;
        s.messages.push_back(Json{{"role", "user"}, {"content", MSG_NUDGE}});
        save_run(s, "running");
        continue;
      }
      save_run(s, "failed");
      emit.error(MSG_EMPTY);
      return;
    }

    // The model asked for tools although time is up. These calls are dropped before record_calls,
    // so the history holds no call without a result.
    if (force_text) {
      _wrap_up(s, cfg, "时间预算", emit);
      save_run(s, "paused_budget");
      emit(Json{{"type", "paused"}, {"reason", "budget"}, {"run_id", s.run_id}});
      emit.done();
      return;
    }

    std::string mode = out.mode;
    // Comes before any call is run, since every result fed back must follow the message that made
    // the call. The mode is that of this reply, so calls and results are written in the same
    // protocol.
    record_calls(s, mode, content, calls);

    // A batch of reads runs side by side: nothing in it can change the mailbox.
    bool batch = calls.size() >= 2 &&
                 s.daily_actions + static_cast<long long>(calls.size()) <= DAILY_ACTION_LIMIT &&
                 std::all_of(calls.begin(), calls.end(), [&](const ai::ToolCall& c) {
                   const ToolSpec* tool_row = find_tool(c.name);
                   // These tests stand in for the ones in the serial loop, which a batch skips.
                   // One call that fails them sends the whole step to that loop, where each
                   // refusal gets its own message.
                   return tool_row && tool_row->kind == "read" && (!s.allowed || s.allowed->count(c.name)) &&
                          grants.count(std::string(tool_row->grant));
                 });
    if (batch) {
      for (const auto& c : calls)
        emit(Json{{"type", "tool_call"}, {"tool", c.name}, {"call_id", c.id}, {"args", c.arguments}, {"grant", "read"}});
      std::vector<Json> normalized(calls.size());
      std::vector<Json> results(calls.size());
      for (size_t i = 0; i < calls.size(); ++i) {
        try {
          normalized[i] = normalize_args(calls[i].name, calls[i].arguments);
        } catch (const ArgumentProblem& e) {
          // A result filled in here marks the call as settled. Workers run only the slots that are
          // still null.
          results[i] = Json{{"error", std::string("参数校验失败：") + e.what()}};
        }
      }
      // Hands each index to exactly one worker. Both vectors already have their full size and each
      // worker writes only its own slot, so no lock is needed.
      std::atomic<size_t> next{0};
      {
        // The jthreads join when this block closes, so all results are complete before the loop
        // below reads them.
        std::vector<std::jthread> workers;
        size_t n = std::min<size_t>(calls.size(), PARALLEL_READS_MAX);
        for (size_t w = 0; w < n; ++w)
          workers.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < calls.size();)
              if (results[i].is_null()) results[i] = execute(calls[i].name, normalized[i], primary, s.account_ids);
            // Connections belong to a thread, so each worker closes its own before it ends.
            db::close_thread_conn();
          });
      }
      // Events, ledger lines and feedback follow the order of the calls, whichever read finished
      // first, and are produced on the leg's own thread.
      for (size_t i = 0; i < calls.size(); ++i) {
        bool ok = !results[i].contains("error");
        std::string summary = summarize_result(calls[i].name, results[i]);
        emit(_tool_result(calls[i].name, calls[i].id, ok, summary));
        append_ledger(s.session_id, calls[i].name + "：" + summary);
        feed_back(s, mode, calls[i], results[i], summary, ok, "");
      }
      s.daily_actions += static_cast<long long>(calls.size());
      save_run(s, "running");
      continue;
    }

    for (const auto& c : calls) {
      // Answers a call without running it. The feedback gives the call its result and lets the
      // model change course; no action is recorded and the daily count stays as it is.
      auto refuse = [&](const std::string& message, const char* hint) {
        emit(_tool_result(c.name, c.id, false, message));
        append_ledger(s.session_id, c.name + "：" + message);
        feed_back(s, mode, c, Json{{"error", message}}, message, false, hint);
      };
      const ToolSpec* tool_row = find_tool(c.name);
      // This check and the next come before the tool_call event, so these refusals show up as a
      // tool_result alone.
      if (!tool_row) {
        refuse("未知工具 " + c.name, "请改用其他工具或直接回答用户。");
        continue;
      }
      if (s.allowed && !s.allowed->count(c.name)) {
        refuse(c.name + " 不在本次定时运行的工具范围内，已拒绝", "本次运行仅限只读、拟草稿与本地标记类工具，请据此调整或如实说明。");
        continue;
      }
      emit(Json{{"type", "tool_call"}, {"tool", c.name}, {"call_id", c.id}, {"args", c.arguments}, {"grant", tool_row->grant}});
      Json args;
      try {
        // Normalised ahead of the approval step, so the arguments the user is shown and the ones
        // stored are already in their final types.
        args = normalize_args(c.name, c.arguments);
      } catch (const ArgumentProblem& e) {
        refuse(std::string("参数校验失败：") + e.what(), "请修正参数后重试。");
        continue;
      }
      if (!grants.count(std::string(tool_row->grant))) {
        refuse("权限不足：该操作需要「" + std::string(tool_row->grant) + "」授权，可在 设置-邮箱账号-该账号-AI 权限 中开启",
               "请向用户说明权限不足，不要重试同类操作。");
        continue;
      }
      if (c.name == "ask_user") {
        std::string question = args.contains("question") && args["question"].is_string() ? args["question"].get<std::string>() : "";
        // The run stops at this call. Its id is kept so that the answer can be fed back to it, and
        // later calls of the same step stay open until resume_stream marks them as skipped.
        s.pending = Json{{"kind", "ask_user"}, {"call_id", c.id}, {"tool", "ask_user"}, {"args", Json{{"question", question}}}};
        save_run(s, "waiting_input");
        append_ledger(s.session_id, "ask_user：已向用户澄清提问");
        Json options = Json::array();
        if (args.contains("options") && args["options"].is_array())
          for (const auto& o : args["options"]) {
            // At most six options are passed on; further ones are dropped silently.
            if (options.size() >= 6) break;
            options.push_back(o.is_string() ? o.get<std::string>() : dump_json(o));
          }
        emit(_tool_result("ask_user", c.id, true, "已向用户提问，等待回答"));
        emit(Json{{"type", "ask_user"}, {"call_id", c.id}, {"question", question}, {"options", options}, {"run_id", s.run_id}});
        emit(Json{{"type", "paused"}, {"reason", "ask_user"}, {"run_id", s.run_id}});
        emit.done();
        return;
      }
      std::string reason = approval_reason(ApprovalContext{s.mode, s.account_ids, s.daily_sends, s.daily_actions}, c.name, args);
      // This is a match on wording: a reason containing this phrase means a limit is reached, and
      // the run ends instead of asking. Rewording it in approval_reason would turn the limit into
      // an ordinary approval request.
      if (reason.find("已达上限") != std::string::npos) {
        save_run(s, "done");
        emit(Json{{"type", "text"}, {"text", reason + "，为安全起见暂停执行。"}});
        emit.done();
        return;
      }
      // An empty reason lets the call run at once. Otherwise nothing is executed here: the action
      // is recorded and the leg ends, and resume_stream later picks up the outcome through the
      // pending action_id.
      if (!reason.empty()) {
        ActionRecord rec;
        rec.session_id = s.session_id;
        if (primary) rec.account_id = primary;
        rec.tool = c.name;
        rec.args = args;
        rec.mode = s.mode;
        rec.origin = s.origin;
        rec.api_key_id = s.api_key_id;
        long long action_id = record_action(rec);
        if (s.run_id) link_action(action_id, s.run_id);
        s.pending = Json{{"action_id", action_id}, {"call_id", c.id}, {"tool", c.name}, {"args", args}};
        save_run(s, "waiting_approval");
        emit(Json{{"type", "approval_required"},
                  {"action_id", action_id},
                  {"tool", c.name},
                  {"call_id", c.id},
                  {"args", args},
                  {"reason", reason},
                  {"run_id", s.run_id},
                  {"meta", approval_details(c.name, args, primary)}});
        emit(Json{{"type", "paused"}, {"reason", "approval"}, {"run_id", s.run_id}});
        emit.done();
        return;
      }
      if (s.daily_actions >= DAILY_ACTION_LIMIT) {
        save_run(s, "done");
        emit(Json{{"type", "text"}, {"text", MSG_DAILY_ACTIONS}});
        emit.done();
        return;
      }
      // Counted before execution, so a call that fails uses up the allowance as well.
      s.daily_actions += 1;
      Json result = execute(c.name, args, primary, s.account_ids);
      bool ok = !result.contains("error");
      if (ok) attribute_write(c.name, args, s.origin);
      Json undo;
      // The undo data is for the action record only. It is taken out before the result is
      // summarised and fed back, so the model never sees it.
      if (ok && result.contains("undo")) {
        undo = result["undo"];
        result.erase("undo");
      }
      std::optional<long long> action_id;
      // Only writes leave an action record. For other kinds action_id stays absent, and so does
      // the key in the event.
      if (tool_row->kind == "write") {
        // Counts the attempt even if sending failed, so a second send_draft in the same step is
        // judged with the higher number.
        if (c.name == "send_draft") s.daily_sends += 1;
        ActionRecord rec;
        rec.session_id = s.session_id;
        if (primary) rec.account_id = primary;
        rec.tool = c.name;
        rec.args = args;
        rec.mode = s.mode;
        rec.origin = s.origin;
        rec.api_key_id = s.api_key_id;
        rec.status = ok ? "executed" : "failed";
        rec.result = result;
        rec.undo = undo;
        if (!ok) rec.error = result["error"].is_string() ? result["error"].get<std::string>() : dump_json(result["error"]);
        action_id = record_action(rec);
        // Feeds the count that the final answer's note reads through failed_writes.
        if (!ok) add_failed_write(s.run_id);
      }
      std::string summary = summarize_result(c.name, result);
      emit(_tool_result(c.name, c.id, ok, summary, action_id));
      append_ledger(s.session_id, c.name + "：" + summary);
      feed_back(s, mode, c, result, summary, ok, "");
    }
    // Saved once after all calls of the step, with every result in place.
    save_run(s, "running");
  }
}

// Runs a leg and turns an abandoned stream into a cancelled run.
void _drive(RunState& s, Emitter& emit, const ModelClock& clock) {
  try {
    // ConsumerGone is caught here for every depth of the leg. No event follows it, since nobody is
    // reading; the run is only saved.
    _leg(s, emit, clock);
  } catch (const ConsumerGone&) {
    try {
      if (s.run_id) save_run(s, "cancelled");
    } catch (const std::exception& e) {
      _log().error("run {}: could not save the cancellation: {}", s.run_id, e.what());
    }
  } catch (const std::exception& e) {
    // A database failure in the middle of a leg: the run ends failed.
    _log().error("run {}: {}", s.run_id, e.what());
    // Saving or emitting can fail again, with another database error or with ConsumerGone. Both
    // are swallowed so that nothing escapes to the caller.
    try {
      if (s.run_id) save_run(s, "failed");
      emit.error(text::utf8_prefix(e.what(), 300));
    } catch (...) {
    }
  }
}

Json _earlier_turns(const RunRequest& req) {
  Json out = Json::array();
  if (req.session_id) {
    // Newest first with a limit picks the latest turns; the reversal then restores the order in
    // which they were said.
    auto rows = db::get_conn().all(
        "SELECT role, content FROM chat_messages WHERE session_id = ? AND role IN ('user', 'assistant') AND content != '' "
        "ORDER BY id DESC LIMIT ?",
        {*req.session_id, HISTORY_TURN_MAX});
    std::reverse(rows.begin(), rows.end());
    for (const auto& r : rows) out.push_back(Json{{"role", r.text("role")}, {"content", r.text("content")}});
    // The chat may already have stored the current question as its last message. run_stream
    // appends the question itself, so it would appear twice.
    if (!out.empty() && out.back()["role"] == "user" && out.back()["content"] == req.question) out.erase(out.end() - 1);
    return out;
  }
  // Used only without a session. Entries that aren't objects or lack text are skipped, a missing
  // role counts as "user", and the last six usable turns are kept.
  if (req.history.is_array())
    for (const auto& h : req.history) {
      if (!h.is_object()) continue;
      const Json& content = h.value("content", Json(""));
      if (!content.is_string() || content.get<std::string>().empty()) continue;
      std::string role = h.value("role", Json("user")).is_string() ? h.value("role", std::string("user")) : "user";
      out.push_back(Json{{"role", role}, {"content", content}});
    }
  while (out.size() > 6) out.erase(out.begin());
  return out;
}

}  // namespace

// A list of what is permitted, so a tool added to the catalogue stays out until it is named here.
const std::set<std::string>& scheduler_allowed() {
  static const std::set<std::string> names = {"read_email",    "read_thread",  "read_skill",   "list_memory",   "create_draft",
                                              "digest_stats",  "list_folders", "set_category",  "list_contacts",
                                              "search_emails", "list_recent_emails"};
  return names;
}

void run_stream(const RunRequest& req, const EventSink& sink, const ModelClock& clock) {
  Emitter emit(sink);
  RunState s;
  try {
    // Failures up to the first save_run leave no run behind: the consumer gets an error event
    // without a run_id.
    if (req.account_ids.empty()) return emit.error("没有可用账号，无法使用总管家");
    if (req.mode != "approval" && req.mode != "auto") return emit.error("mode 需为 approval/auto");
    ai::AiConfig cfg;
    try {
      cfg = ai::resolve_config(req.profile_id);
    } catch (const std::exception& e) {
      return emit.error(e.what());
    }
    s.session_id = req.session_id;
    s.account_ids = req.account_ids;
    s.mode = req.mode;
    s.profile_id = req.profile_id;
    s.origin = req.origin;
    s.api_key_id = req.api_key_id;
    // Has to be known before the system prompt is built, because the prompt differs between native
    // calling and the fallback protocol.
    s.native = native_supported(cfg.base_url, cfg.model);
    s.window = resolve_window(req.profile_id);
    s.allowed = req.allowed_tools;
    std::string system = build_system_prompt(s.account_ids, s.native, s.allowed);
    SessionMemory memory = load_memory(s.session_id);
    if (!memory.brief.empty() || !memory.ledger.empty()) system += "\n\n" + memory_block(memory);
    s.messages = Json::array({Json{{"role", "system"}, {"content", system}}});
    for (auto& m : _earlier_turns(req)) s.messages.push_back(std::move(m));
    s.messages.push_back(Json{{"role", "user"}, {"content", req.question}});
    // Saved before the event, so that "run_started" carries the id under which the run can be
    // found.
    save_run(s, "running");
    emit(Json{{"type", "run_started"}, {"run_id", s.run_id}});
  } catch (const ConsumerGone&) {
    // A zero run_id means the consumer left before anything was stored, so there is nothing to
    // cancel.
    if (s.run_id) save_run(s, "cancelled");
    return;
  } catch (const std::exception& e) {
    _log().error("run start failed: {}", e.what());
    try {
      emit.error(text::utf8_prefix(e.what(), 300));
    } catch (...) {
    }
    return;
  }
  _drive(s, emit, clock);
}

void resume_stream(long long run_id, const std::optional<std::string>& answer, const EventSink& sink,
                   const ModelClock& clock) {
  Emitter emit(sink);
  std::optional<RunState> loaded;
  try {
    // A run that can't be read is treated like one that doesn't exist, and both give the same
    // message.
    loaded = load_run(run_id);
  } catch (const std::exception&) {
    loaded.reset();
  }
  try {
    if (!loaded) return emit.error("运行不存在或已清理");
  } catch (const ConsumerGone&) {
    return;
  }
  RunState& s = *loaded;
  try {
    // Only these statuses wait for someone. Finished, failed, cancelled and running runs are
    // refused, so a run can't be driven again while it is stored as running.
    static const char* RESUMABLE[] = {"waiting_approval", "paused_max_steps", "paused_budget", "waiting_input"};
    if (std::none_of(std::begin(RESUMABLE), std::end(RESUMABLE), [&](const char* st) { return s.status == st; }))
      return emit.error("该运行状态为 " + s.status + "，不可续跑");
    s.window = resolve_window(s.profile_id);
    std::string trimmed = answer ? std::string(text::trim(*answer)) : "";
    // Checked before the status changes, so the run keeps waiting and can be resumed again with an
    // answer.
    if (s.status == "waiting_input" && trimmed.empty()) return emit.error("缺少回答内容（answer），请提供对澄清问题的回答");
    // Kept aside because the save below sets the status to "running", while the later branches
    // depend on where the run stopped.
    std::string from = s.status;
    // Both budgets start again, so each resumption gets a full leg.
    s.steps = 0;
    s.budget_used_s = 0;
    save_run(s, "running");
    emit(Json{{"type", "run_started"}, {"run_id", s.run_id}});
    std::string mode = _mode_of(s);
    if (from == "waiting_input" && s.pending.is_object()) {
      ai::ToolCall call{s.pending.value("call_id", std::string("ask0")), s.pending.value("tool", std::string("ask_user")), Json::object()};
      emit(_tool_result(call.name, call.id, true, "用户已回答"));
      feed_back(s, mode, call, Json{{"answer", trimmed}}, "用户已回答", true, "");
      s.pending = nullptr;
    }
    if (from == "waiting_approval" && s.pending.is_object()) {
      long long action_id = s.pending.value("action_id", 0LL);
      Json action = load_action(action_id);
      if (action.is_null()) return emit.error("待审批动作不存在");
      std::string call_id = s.pending.value("call_id", "a" + std::to_string(action_id));
      ai::ToolCall call{call_id, action.value("tool", std::string()), Json::object()};
      // The action isn't run here. Its stored status says what was decided and done in the
      // meantime, and the model only receives the outcome.
      std::string status = action.value("status", std::string());
      if (status == "rejected") {
        emit(_tool_result(call.name, call.id, false, "用户已拒绝该操作"));
        feed_back(s, mode, call, Json{{"rejected", true}, {"reason", MSG_REJECTED}}, "用户已拒绝该操作", false, "");
      } else if (status == "executed" || status == "failed") {
        Json result = action["result_json"].is_null() ? Json::object() : action["result_json"];
        // summarize_result knows a failure by its error key, so a failed action without one gets
        // it from the record. Otherwise it would be summed up as a success.
        if (status == "failed" && !result.contains("error"))
          result["error"] = action.value("error", Json("")).is_string() ? action.value("error", std::string()) : std::string();
        std::string summary = summarize_result(call.name, result);
        emit(_tool_result(call.name, call.id, status == "executed", summary, action_id));
        feed_back(s, mode, call, result, summary, status == "executed", "");
      } else {
        return emit.error("该动作尚未审批，请先在审批卡上批准或拒绝");
      }
      s.pending = nullptr;
    }
    // Calls of the same step that never ran get a result, so every call stays paired.
    for (size_t i = s.messages.size(); i-- > 0;) {
      const Json& m = s.messages[i];
      if (!m.contains("tool_calls") || !m["tool_calls"].is_array() || m["tool_calls"].empty()) continue;
      // Relies on the pending call having been answered above. If a step made c1, c2 and c3 and
      // stopped at c2, then c1 and c2 are found here and only c3 is filled in.
      std::set<std::string> answered;
      for (size_t j = i + 1; j < s.messages.size(); ++j)
        if (s.messages[j].value("role", std::string()) == "tool") answered.insert(s.messages[j].value("tool_call_id", std::string()));
      // The ids are collected first because m refers into s.messages: push_back may move the
      // elements, after which m can't be used.
      Json open = Json::array();
      for (const auto& c : m["tool_calls"])
        if (!answered.count(c.value("id", std::string()))) open.push_back(c.value("id", std::string()));
      for (const auto& id : open)
        s.messages.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"content", MSG_SKIPPED}});
      // Only the latest step with calls is looked at; a leg goes on to the next model call only
      // once a step's calls have all been answered.
      break;
    }
    // The other two cases already end with a tool result to react to. After a budget pause the
    // last message may be the model's own summary, so the user's wish to go on is added.
    if (from == "paused_max_steps" || from == "paused_budget")
      s.messages.push_back(Json{{"role", "user"}, {"content", MSG_CONTINUE}});
  } catch (const ConsumerGone&) {
    // If the consumer left while an early refusal was being sent, the run still has its old status
    // and is left alone. Only a run already marked "running" is cancelled.
    if (s.status == "running") save_run(s, "cancelled");
    return;
  } catch (const std::exception& e) {
    _log().error("resume of run {} failed: {}", run_id, e.what());
    try {
      emit.error(text::utf8_prefix(e.what(), 300));
    } catch (...) {
    }
    return;
  }
  _drive(s, emit, clock);
}

}  // namespace velmo::agent
