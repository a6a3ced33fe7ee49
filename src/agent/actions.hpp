// The audit trail of agent writes (table ai_actions) and the decisions on it:
// whether a write may run at once or waits for the user, the details shown on
// the approval card, carrying out or rejecting a waiting action, undo, today's
// counts for the daily limits, and deleting records.
//
// Lifecycle of a record:
//   pending --reject / grant withdrawn--> rejected
//   pending --unknown tool, bad args----> failed
//   pending --approve--> approved --execute--> executed | failed
//   pending --24 h (scheduler)--> expired
//   executed --undo_action--> undone
// Every refusal is a result object with `error`; nothing here raises except a
// mail-server failure in the middle of undoing a move.
//
// Two in-memory tables (lost on restart) tie waiting actions to their run and
// count the failed writes of each run for its receipt; both are behind a mutex.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velmo::agent {

inline constexpr int DAILY_SEND_LIMIT = 20;
inline constexpr int DAILY_ACTION_LIMIT = 200;

struct ActionRecord {
  std::optional<long long> session_id;
  std::optional<long long> account_id;
  std::string tool;
  Json args = Json::object();
  std::string mode;
  std::string origin = "ui";
  std::optional<long long> api_key_id;  // the key that started the run (origin "api")
  std::string status = "pending";
  Json result;  // null: none
  Json undo;    // null or empty: none
  std::optional<std::string> error;
};
long long record_action(const ActionRecord& record);

struct DailyCounts {
  long long sends = 0;
  long long actions = 0;
};
// Executed or approved records of these accounts since the start of the UTC day.
DailyCounts daily_counts(const std::vector<long long>& account_ids);

// What the approval rules need of the run.
struct ApprovalContext {
  std::string mode;
  std::vector<long long> scope;  // first = primary account
  long long daily_sends = 0;
  long long daily_actions = 0;
};
// Empty: the write may run now. Otherwise why it waits (or, containing
// "已达上限", why the run must stop).
std::string approval_reason(const ApprovalContext& ctx, std::string_view tool, const Json& args);
Json approval_details(std::string_view tool, const Json& args, long long primary);

// Who decides. The user in Velmo decides anything. An API key decides only
// actions of runs it started itself, needs the scope of the tool's grant
// (send: "send"; draft, organize, delete: "write") to approve, and approves
// only what would run unattended in auto mode right now: the arguments (its
// replacement ones included) pass every guard as on a fresh call, so a key
// cannot send to an untrusted address or widen trust by approving.
struct Decider {
  bool api = false;
  long long api_key_id = 0;
  std::vector<std::string> scopes;  // the key's
};

// `decision` "approve" or "reject"; `args_override` replaces the stored
// arguments when not null. A refusal of the decider leaves the action
// waiting and answers {"error", "refused": true}.
Json execute_action(long long action_id, std::string_view decision, const Json& args_override = nullptr,
                    const Decider& by = {});
Json undo_action(long long action_id);
Json delete_action(long long action_id);
Json clear_actions(std::string_view scope);
// The record as stored (JSON columns parsed), or null.
Json load_action(long long action_id);

// A contact the agent wrote in a run an API key started is marked as the
// key's. Call after `tool` ran successfully.
void attribute_write(std::string_view tool, const Json& args, std::string_view origin);

// In-memory links between waiting actions and their runs, and failed writes per run.
void link_action(long long action_id, long long run_id);
void forget_action(long long action_id);
void add_failed_write(long long run_id);
long long failed_writes(long long run_id);
void drop_failed_writes(long long run_id);

}  // namespace velmo::agent
