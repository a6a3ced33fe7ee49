// The usage log of model calls (table ai_logs): one row per call of a task or
// an agent step, and the totals the usage page shows.
//
// Each row is one insert on the caller's own connection, so tasks on request,
// job and sync threads record side by side.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ai/llm_types.hpp"
#include "util/json.hpp"

namespace velmo::ai {

// Inserts one row; the summary is cut to 200 characters. A database failure is
// logged, never raised: losing a usage row must not fail the call it records.
void log_usage(std::string_view task_type, std::string_view model, long long prompt_tokens,
               long long completion_tokens, bool ok, std::string_view summary,
               std::optional<long long> account_id);

// {calls, prompt_tokens, completion_tokens, failures, by_day: [{day, calls,
// tokens}] (the 14 most recent UTC days with rows, newest first), by_task:
// [{task_type, calls, tokens}]}.
Json usage_stats();

// What the recorder writes when the call ends: the call fills in the usage as
// it learns it, and its summary.
struct UsageRecord {
  Usage usage;
  std::string summary;
};

// Runs `call` so that exactly one row is written: on success with the record's
// usage and summary; on failure with the usage known so far, ok 0 and the
// error text as summary, after which the error goes on to the caller.
template <class F>
auto record_usage(std::string_view task_type, std::string_view model, std::optional<long long> account_id,
                  UsageRecord& record, F&& call) -> decltype(call()) {
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      log_usage(task_type, model, record.usage.prompt_tokens, record.usage.completion_tokens, true, record.summary,
                account_id);
    } else {
      auto result = call();
      log_usage(task_type, model, record.usage.prompt_tokens, record.usage.completion_tokens, true, record.summary,
                account_id);
      return result;
    }
  } catch (const std::exception& e) {
    log_usage(task_type, model, record.usage.prompt_tokens, record.usage.completion_tokens, false, e.what(),
              account_id);
    throw;
  }
}

}  // namespace velmo::ai
