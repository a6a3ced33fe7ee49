// Account status writes and the account-error notification.
#include "store/account_status.hpp"

#include "notify/notifications.hpp"
#include "db/connection.hpp"

namespace velmo::store {

void set_account_status(long long account_id, const std::string& status, const std::optional<std::string>& detail,
                        const std::optional<std::string>& error_title) {
  db::tx([&](db::Connection& c) {
    // Read before the UPDATE because the comparison below needs the status as it was; the address
    // fetched along with it ends the notification's title.
    auto row = c.one("SELECT status, email FROM accounts WHERE id = ?", {account_id});
    if (!row) return;
    c.run("UPDATE accounts SET status = ?, status_detail = ? WHERE id = ?", {status, detail, account_id});
    bool is_error = status == STATUS_AUTH_ERROR || status == STATUS_CONNECTION_ERROR;
    // The comparison is with the exact new status, so connection_error followed by auth_error
    // notifies again, while auth_error twice in a row does not. The new detail has been written by
    // then in either case.
    if (!is_error || row->text("status") == status) return;  // repeated failures stay quiet
    std::string title = error_title ? *error_title
                        : status == STATUS_AUTH_ERROR ? "授权码可能已过期"
                                                      : "邮箱连接异常";
    notify::add_notification(notify::NOTIFY_ACCOUNT_ERROR, title + "：" + row->text("email"),
                              detail ? *detail : std::string("请在 设置-账号 中重新验证"), account_id);
  });
}

void restore_status_after_stop(long long account_id, const std::string& status,
                               const std::optional<std::string>& detail) {
  // The check for syncing sits in the UPDATE's own WHERE clause, so no other write can fall
  // between test and change.
  db::get_conn().run("UPDATE accounts SET status = ?, status_detail = ? WHERE id = ? AND status = ?",
                     {status, detail, account_id, STATUS_SYNCING});
}

}  // namespace velmo::store
