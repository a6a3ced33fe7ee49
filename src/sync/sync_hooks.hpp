// Where other modules plug into the sync engine, without the engine knowing
// them: the new-mail pipeline (new INBOX mail after a successful account sync)
// and the collection of senders into the address book (every message a forward
// sync stores). Both lists are empty until those modules register at start-up.
//
// Hooks run on the sync thread that stored the mail, in registration order; a
// hook that throws is logged and never fails the sync (util/hooks.hpp).
// Register before syncs start.
#pragma once
#include <string>
#include <vector>

#include "util/hooks.hpp"

namespace velmo::sync {

// New INBOX messages of one account after a sync, in UID order.
struct NewMail {
  long long account_id = 0;
  std::string account_email;
  std::vector<long long> email_ids;
};

// The sender of a message just stored by a forward sync.
struct SenderSeen {
  long long account_id = 0;
  std::string sender_email;
  std::string sender_name;
  bool list_mail = false;  // came through a mailing list or as bulk mail
};

HookList<NewMail>& new_mail_hooks();
HookList<SenderSeen>& sender_seen_hooks();

// Forgets every hook (tests).
void reset_sync_hooks();

}  // namespace velmo::sync
