// Chat sessions of the assistant and their messages. Agent runs read earlier
// turns and the session memory from here; the routes in api/chats.cpp are
// thin wrappers. A missing session raises Error(not_found, "会话不存在").
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::agent {

inline constexpr const char* TITLE_PLACEHOLDER = "新对话";
inline constexpr size_t TITLE_MAX_LEN = 30;

// Pinned first, then latest updated_at, then highest id; each with message_count.
Json list_sessions();
Json create_session(std::string_view title, std::optional<long long> account_id);
// {"session", "messages"}.
Json get_session(long long session_id);
Json update_session(long long session_id, const std::optional<std::string>& title, std::optional<bool> pinned);
void delete_session(long long session_id);
void require_session(long long session_id);
// `segments`: a JSON list or null; an empty list is stored as null.
void append_message(long long session_id, std::string_view role, std::string_view content, std::string_view model = "",
                    const Json& segments = nullptr);

}  // namespace velmo::agent
