// The agent's run routes as the front end and the external API share them:
// reading a start body, the event stream of a new or resumed run, and storing
// the conversation once a run's events are all in. Only the origin differs
// ("ui" or "api"), which the audit trail of each action records.
#pragma once
#include <optional>
#include <string>

#include "agent/run_loop.hpp"
#include "http/types.hpp"
#include "util/json.hpp"

namespace velmo::api {

inline constexpr const char* MSG_AI_NOT_READY = "AI 未配置或已停用，请到 设置-AI 配置 检查";

// The start body (question, history, account_ids, mode, session_id,
// profile_id); an empty account list means every account. 422 on bad input.
agent::RunRequest read_run_request(const http::Request& req);

// With a session: the session must exist (404), its AI configuration resolve
// (400), and the question is stored as its user message.
void open_session_turn(const agent::RunRequest& run);

// Answers the event stream of a new run (with the session steps above done
// first) or of a resumed run, storing the conversation at its end.
void stream_new_run(const agent::RunRequest& run, http::Response& res);
void stream_resumed_run(long long run_id, const std::optional<std::string>& answer, http::Response& res);

// Stores what a run produced as the assistant's message of its session (and
// settles earlier approval cards); nothing without a session.
void store_run_conversation(std::optional<long long> session_id, const std::optional<std::string>& profile_id,
                            const Json& events);
// The session a stored run belongs to.
std::optional<long long> run_session(long long run_id);

}  // namespace velmo::api
