// The sync engine's hook lists, process-wide tables filled at start-up.
#include "sync/sync_hooks.hpp"

namespace velmo::sync {

HookList<NewMail>& new_mail_hooks() {
  static HookList<NewMail> hooks("sync.new_mail");
  return hooks;
}

HookList<SenderSeen>& sender_seen_hooks() {
  static HookList<SenderSeen> hooks("sync.sender_seen");
  return hooks;
}

void reset_sync_hooks() {
  new_mail_hooks().clear();
  sender_seen_hooks().clear();
}

}  // namespace velmo::sync
