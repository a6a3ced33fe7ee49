// The sync engine's hook lists.
#include "sync/sync_hooks.hpp"

#include <mutex>

#include "util/log.hpp"

namespace velmo::sync {
namespace {

struct Hooks {
  std::mutex mutex;
  std::vector<NewMailHandler> new_mail;
  std::vector<SenderHandler> senders;
};

Hooks& _hooks() {
  static Hooks h;
  return h;
}

template <class List>
List _copy(List& list) {
  std::lock_guard lock(_hooks().mutex);
  return list;
}

}  // namespace

void on_new_mail(NewMailHandler handler) {
  std::lock_guard lock(_hooks().mutex);
  _hooks().new_mail.push_back(std::move(handler));
}

void on_sender_seen(SenderHandler handler) {
  std::lock_guard lock(_hooks().mutex);
  _hooks().senders.push_back(std::move(handler));
}

void reset_sync_hooks() {
  std::lock_guard lock(_hooks().mutex);
  _hooks().new_mail.clear();
  _hooks().senders.clear();
}

void run_new_mail_handlers(const Json& account, const std::vector<long long>& email_ids) {
  for (const auto& h : _copy(_hooks().new_mail)) {
    try {
      h(account, email_ids);
    } catch (const std::exception& e) {
      log::Logger("sync").error("new-mail handler failed for account {}: {}", account.value("id", 0LL), e.what());
    }
  }
}

void run_sender_handlers(const std::string& sender_email, const std::string& sender_name, long long account_id) {
  for (const auto& h : _copy(_hooks().senders)) {
    try {
      h(sender_email, sender_name, account_id);
    } catch (const std::exception& e) {
      log::Logger("sync").warning("sender handler failed for account {}: {}", account_id, e.what());
    }
  }
}

}  // namespace velmo::sync
