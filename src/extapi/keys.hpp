// API keys of the external API and its call log: the records behind the
// settings page (create, change, reset, revoke, delete, list), the master
// switch, and the one-row-per-call log.
//
// A key's text exists only in the answer that creates or resets it; the table
// holds its SHA-256 (security/api_key.hpp). A revoked key stays listed, so its
// calls can still be named, until it is deleted a second time.
//
// Any thread; single statements on the calling thread's connection.
// Failures: velmo::Error (invalid_input "至少勾选一个 scope", not_found "Key 不存在").
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmo::extapi {

// The scopes a key can hold, in the order they are stored.
inline constexpr const char* SCOPES[] = {"read", "write", "send", "agent"};
inline constexpr const char* NO_SCOPE = "至少勾选一个 scope";
inline constexpr const char* KEY_NOT_FOUND = "Key 不存在";
inline constexpr int RATE_LIMIT_PER_MIN = 60;
inline constexpr const char* BASE_URL = "/api/ext/v1";
inline constexpr long long DAILY_LIMIT_MAX = 100000;

// Keeps, in the given order and once each, only the known scope names.
std::vector<std::string> known_scopes(const std::vector<std::string>& names);

// The key record (`id`, `name`, `scopes`, `daily_limit`, `last_used_at`,
// `revoked`, `created_at`) with `key`, the plain text shown this once.
Json create_key(std::string_view name, const std::vector<std::string>& scopes, std::optional<long long> daily_limit);

struct KeyChange {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> scopes;
  std::optional<long long> daily_limit;  // 0: unlimited; absent: unchanged
  bool reset = false;                    // new key text (not for a revoked key)
};
// The fresh record; with `key` when a reset made a new text.
Json update_key(long long id, const KeyChange& change);
// Revokes an active key (false) or removes a revoked one (true).
bool delete_key(long long id);
// Every key record, newest first; never a key text.
Json list_keys();

// The master switch; `log_enabled` only when given.
void set_enabled(bool enabled, std::optional<bool> log_enabled);
bool api_enabled();
bool log_enabled();

// One call-log row when the log is on; never fails (a write error is dropped). `path` is
// scrubbed of anything key-shaped.
void log_call(long long key_id, std::string_view method, std::string_view path, int status);
// The newest calls (limit clamped to 1..500) with the key's name:
// "（无密钥）" for key id 0, "（已删）" when the key row is gone.
Json list_calls(long long limit);

// An active key found by the hash of a presented text.
struct ActiveKey {
  long long id = 0;
  std::vector<std::string> scopes;
  std::optional<long long> daily_limit;
};
std::optional<ActiveKey> find_active_key(std::string_view presented);
void touch_last_used(long long id);

}  // namespace velmo::extapi
