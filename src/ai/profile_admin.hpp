// Editing the AI profiles from the settings page: create, change, delete and
// activate, each a read-modify-write of the stored list (profiles.hpp), and
// the one rule for which key a call to an endpoint may carry.
//
// Profiles are JSON records (id, name, base_url, model, optional
// context_window); keys go to the secret store and never come back out.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ai/llm_types.hpp"
#include "util/json.hpp"

namespace velmo::ai {

inline constexpr const char* MSG_PROFILE_NOT_FOUND = "AI 配置不存在";
inline constexpr const char* UNNAMED_PROFILE = "未命名";

// What a form gives; absent fields stay as they are. Texts are trimmed here.
struct ProfileFields {
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;      // blank deletes the stored key (edit only)
  std::optional<long long> context_window;  // 0 removes it
};

// The stored profile with this id, or nothing.
std::optional<Json> find_profile(const std::string& id);

// Adds a profile (a blank name becomes UNNAMED_PROFILE) and makes it active when
// no existing profile is; returns the stored record.
Json create_profile(const ProfileFields& fields);
// Changes the given fields; a blank name keeps the old one. Returns the stored
// record. Error not found (MSG_PROFILE_NOT_FOUND) for an unknown id.
Json update_profile(const std::string& id, const ProfileFields& fields);
// Removes the profile and its key; the first remaining profile becomes active
// when it was the active one. Error not found for an unknown id.
void delete_profile(const std::string& id);
// Error not found for an unknown id.
void activate_profile(const std::string& id);

// The key a call to `base_url` carries: the typed key when the form has one
// (a blank one means none); otherwise the stored key of `stored` only when
// `base_url` is that profile's own endpoint. A key is never sent to an endpoint
// it was not saved for.
std::optional<std::string> endpoint_key(std::string_view base_url, const std::optional<std::string>& typed_key,
                                        const std::optional<AiConfig>& stored);

}  // namespace velmo::ai
