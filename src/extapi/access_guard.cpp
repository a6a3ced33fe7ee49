// The external API's access check: switch, key, scopes, per-minute window,
// daily limit and the throttled last-used mark.
#include "extapi/access_guard.hpp"

#include <algorithm>
#include <ctime>

#include "extapi/keys.hpp"

namespace velmo::extapi {
namespace {

// Decides whether an external API call may run and counts those that may. check tests the switch,
// the key and its scopes, then hands over to count, which tests the minute window and the daily
// limit. The state is three maps by key id, guarded by one mutex. check locks it only after count
// has released it, since std::mutex cannot be locked twice by one thread.
constexpr auto WINDOW = std::chrono::seconds(60);
constexpr auto LAST_USED_EVERY = std::chrono::seconds(60);

std::tm _local_tm(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string _joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

}  // namespace

std::string local_date(std::chrono::system_clock::time_point now) {
  std::tm tm = _local_tm(now);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int seconds_to_local_midnight(std::chrono::system_clock::time_point now) {
  std::tm tm = _local_tm(now);
  // mktime carries the overflow: 31 January becomes day 32, which it turns into 1 February.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the next day may have another offset
  std::time_t midnight = std::mktime(&tm);
  auto left = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(midnight) - now);
  // Within the last second of the day the cast truncates to 0, so the result is raised to 1.
  return static_cast<int>(std::max<long long>(1, left.count()));
}

AccessGuard::AccessGuard(GuardClock clock) : clock_(std::move(clock)) {
  // Each clock is filled in separately, so a caller may replace just one.
  if (!clock_.monotonic) clock_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.wall) clock_.wall = [] { return std::chrono::system_clock::now(); };
}

Admission AccessGuard::check(std::string_view presented, const std::vector<std::string>& required) {
  Admission out;
  if (!api_enabled()) {
    out.refusal = Refusal{403, "对外 API 未启用：请到 设置-API 打开开关", std::nullopt};
    return out;
  }
  if (presented.empty()) {
    out.refusal = Refusal{401, "缺少 X-Api-Key 请求头", std::nullopt};
    return out;
  }
  auto key = find_active_key(presented);
  if (!key) {
    out.refusal = Refusal{401, "API Key 无效或已吊销", std::nullopt};
    return out;
  }
  // The key needs every listed scope; an empty list admits any active key.
  for (const auto& scope : required) {
    if (std::find(key->scopes.begin(), key->scopes.end(), scope) == key->scopes.end()) {
      out.refusal = Refusal{403, "该 Key 缺少所需 scope：" + _joined(required) + "（到 设置-API 调整）", std::nullopt};
      return out;
    }
  }
  // The assignment is intended: an empty result means admitted. key_id is set only afterwards, so
  // a refused call reports 0 even when its key was found.
  if ((out.refusal = count(key->id, key->daily_limit))) return out;
  out.key_id = key->id;

  bool write_last_used = false;
  {
    // The lock covers only the decision. The mark is set before it is released, so of two
    // simultaneous calls one writes, and the database write happens outside it.
    std::lock_guard lock(mutex_);
    auto now = clock_.monotonic();
    auto it = last_written_.find(key->id);
    if (it == last_written_.end() || now - it->second > LAST_USED_EVERY) {
      last_written_[key->id] = now;
      write_last_used = true;
    }
  }
  if (write_last_used) touch_last_used(key->id);
  return out;
}

std::optional<Refusal> AccessGuard::count(long long key_id, std::optional<long long> daily_limit) {
  std::lock_guard lock(mutex_);
  auto now = clock_.monotonic();
  auto& window = window_[key_id];
  while (!window.empty() && now - window.front() > WINDOW) window.pop_front();
  if (window.size() >= static_cast<size_t>(RATE_LIMIT_PER_MIN)) {
    return Refusal{429, "调用过于频繁（上限 60 次/分钟）", 60};
  }
  if (daily_limit) {
    auto wall = clock_.wall();
    std::string today = local_date(wall);
    Day& day = days_[key_id];
    // A stored date other than today restarts the count at 1, so no reset at midnight is needed.
    long long n = day.date == today ? day.calls + 1 : 1;
    // n is the number this call would get. With a limit of 100 the 100th call passes and the 101st
    // is refused, leaving the stored count at 100.
    if (n > *daily_limit) {
      return Refusal{429,
                     "已达该 Key 的每日调用上限（" + std::to_string(*daily_limit) + " 次/天），明天再试或到设置调整",
                     seconds_to_local_midnight(wall)};
    }
    day = Day{today, n};
  }
  window.push_back(now);
  return std::nullopt;
}

}  // namespace velmo::extapi
