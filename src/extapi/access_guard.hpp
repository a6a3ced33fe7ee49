// The access check of the external API. Every protected external route runs
// it before its body, with the scopes the route's row names; a refusal stops
// the request. In this order:
//
//   master switch off          -> 403 "对外 API 未启用：请到 设置-API 打开开关"
//   no X-Api-Key / empty       -> 401 "缺少 X-Api-Key 请求头"
//   no active key with its hash -> 401 "API Key 无效或已吊销"
//   a required scope missing   -> 403 "该 Key 缺少所需 scope：read/write（到 设置-API 调整）"
//   60 accepted calls in the last 60 s        -> 429, Retry-After: 60
//   the key's daily limit reached (local day) -> 429, Retry-After: seconds to local midnight
//
// A refused call is not counted. An admitted one may write the key's
// `last_used_at`, at most once a minute per key, so a busy key costs one write
// a minute. The windows and day counts live in memory and start empty.
//
// Thread-safe: the counting is one check-and-update under a mutex; the
// database reads (switch, key) happen before it.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::extapi {

// Both clocks can be replaced in tests; the wall clock decides the local day.
struct GuardClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
};

struct Refusal {
  int status = 0;  // 401, 403 or 429
  std::string message;
  std::optional<int> retry_after;  // seconds
};

struct Admission {
  long long key_id = 0;  // 0 when no key was identified
  std::optional<Refusal> refusal;
  bool admitted() const { return !refusal; }
};

class AccessGuard {
 public:
  explicit AccessGuard(GuardClock clock = {});

  // `presented` is the X-Api-Key header's value (empty when absent).
  Admission check(std::string_view presented, const std::vector<std::string>& required);

  // The counting step alone, for a key already identified.
  std::optional<Refusal> count(long long key_id, std::optional<long long> daily_limit);

 private:
  struct Day {
    std::string date;
    long long calls = 0;
  };
  GuardClock clock_;
  std::mutex mutex_;
  std::map<long long, std::deque<std::chrono::steady_clock::time_point>> window_;
  std::map<long long, Day> days_;
  std::map<long long, std::chrono::steady_clock::time_point> last_written_;
};

// Whole seconds from `now` to the next local midnight, at least 1.
int seconds_to_local_midnight(std::chrono::system_clock::time_point now);
// The local date "YYYY-MM-DD" of `now`.
std::string local_date(std::chrono::system_clock::time_point now);

}  // namespace velmo::extapi
