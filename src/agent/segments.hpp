// What an agent stream leaves behind in its conversation: the events of one
// stream turned into display segments (texts, tool steps, approval cards,
// questions, errors) stored with the assistant's message, and the patch that
// settles an earlier message's waiting step and approval card once a later
// stream reports the outcome of that action.
//
// Pure apart from patch_history, which reads and writes chat_messages on the
// caller's thread. Two streams of one session may patch at the same time;
// nothing orders them.
#pragma once
#include <string>

#include "util/json.hpp"

namespace velmo::agent {

inline constexpr const char* NO_TEXT_CONTENT = "（已执行工具调用，见过程）";

// The segment list of a stream's events, in order.
Json build_segments(const Json& events);
// The message text: the non-blank text segments joined by a blank line, or
// NO_TEXT_CONTENT when there are none.
std::string segments_text(const Json& segments);
// Settles every segment carrying `action_id`; true when anything changed.
bool settle_segments(Json& segments, long long action_id, bool ok, const std::string& summary);
// Settles the action in the newest of the session's five latest assistant
// messages with segments that carries it (unreadable segments are skipped).
void patch_history(long long session_id, long long action_id, bool ok, const std::string& summary);

}  // namespace velmo::agent
