// AI profiles: the user's model configurations (endpoint, model, key), one of
// them active, and the master switch. The list lives in the settings table as
// `ai_profiles` with a copy in `ai_profiles_backup`; each profile's key lives
// only in the secret store under `ai_profile_key:{id}`.
//
// Every read of the list or of the active id first runs the consistency pass:
// a lost list is restored from the backup (or, without one, built once from the
// single configuration of earlier versions), an old default name is fixed, and
// keys that belong to no profile are deleted. Writes are read-modify-write
// sequences without a lock (concurrent edits may lose one of them).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ai/errors.hpp"
#include "ai/llm_types.hpp"
#include "util/json.hpp"

namespace velmo::ai {

inline constexpr const char* MSG_NO_PROFILE = "未配置 AI 端点，请在 设置-AI 配置 中添加";
inline constexpr const char* MSG_AI_DISABLED = "AI 功能已停用，可在「设置 - AI 配置」重新开启";
// "AI 配置「{name}」不完整，请补全 Base URL 和模型名"
std::string incomplete_profile_message(std::string_view name);

// The consistency pass (idempotent).
void ensure_profiles_consistent();

// Profiles (JSON objects: id, name, base_url, model, optional context_window),
// after the consistency pass; empty when none.
Json list_profiles();
// Writes the list to `ai_profiles` and `ai_profiles_backup`.
void save_profiles(const Json& list);
// The active id after the consistency pass, or nothing.
std::optional<std::string> get_active_id();
void set_active_id(const std::optional<std::string>& id);

bool is_enabled();  // only the stored text "0" means off
void set_enabled(bool enabled);

// The profile with this id, else the active one, else the first. An unknown id
// falls back silently. Throws AINotConfigured (no profile).
Json resolve(const std::optional<std::string>& profile_id);
// The configuration to call with: switch off, no profile or an incomplete
// profile throw AINotConfigured with one of the messages above. The key is
// read at this moment.
AiConfig resolve_config(const std::optional<std::string>& profile_id);

// The secret name of a profile's key.
std::string secret_key(std::string_view profile_id);

// 8 lower-case hexadecimal characters from a random UUID, not yet in `list`.
std::string new_profile_id(const Json& list);

}  // namespace velmo::ai
