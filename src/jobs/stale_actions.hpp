// Agent actions that wait for the user's approval do not wait forever: a day
// after they were proposed they expire, so a stale approval can never act on
// a mailbox that has moved on. Run by the scheduler's tick.
#pragma once
#include <chrono>

namespace velmo::jobs {

inline constexpr const char* ACTION_EXPIRED_ERROR = "超过 24 小时未处理，自动过期";

// Every "pending" action created 24 hours or more before `now` becomes
// "expired" with the error above and `decided_at` = `now` in local time.
// Returns how many. One statement on the calling thread's connection.
int expire_stale_actions(std::chrono::sys_seconds now);

}  // namespace velmo::jobs
