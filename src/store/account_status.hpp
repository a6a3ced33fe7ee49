// The account's sync status as the front end polls it (`status`,
// `status_detail`), and the account-error notification raised when it turns
// into an error.
//
//   never_synced --start_sync--> syncing (set only once something is stored)
//   syncing --success--> ok;  --login rejected--> auth_error;
//   --three failed attempts--> connection_error;  any later success --> ok
//
// Any thread; the read of the previous status, the write and the notification
// are one transaction, so two threads failing at once raise one notification.
#pragma once
#include <optional>
#include <string>

namespace velmo::store {

inline constexpr const char* STATUS_NEVER_SYNCED = "never_synced";
inline constexpr const char* STATUS_SYNCING = "syncing";
inline constexpr const char* STATUS_OK = "ok";
inline constexpr const char* STATUS_AUTH_ERROR = "auth_error";
inline constexpr const char* STATUS_CONNECTION_ERROR = "connection_error";

// Writes status and detail (null when absent). When the status changes to
// "auth_error" or "connection_error", adds an "account_error" notification
// titled "{error_title}：{email}" (default titles "授权码可能已过期" and
// "邮箱连接异常") with the detail as body ("请在 设置-账号 中重新验证" when
// none) and the account id as reference. Nothing happens for an unknown account.
void set_account_status(long long account_id, const std::string& status,
                        const std::optional<std::string>& detail = std::nullopt,
                        const std::optional<std::string>& error_title = std::nullopt);

// A stopped run (the process ends, the account is changed or deleted) puts
// back the status it found, so the account does not read "syncing" with
// nothing running. Only a status still at "syncing" is replaced: anything
// another thread wrote since stands. No notification.
void restore_status_after_stop(long long account_id, const std::string& status,
                               const std::optional<std::string>& detail);

}  // namespace velmo::store
