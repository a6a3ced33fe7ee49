// Where other modules plug into the sync engine, without the engine knowing
// them: the new-mail pipeline (new INBOX mail after a successful account sync)
// and the collection of senders into the address book (every message a forward
// sync stores). Both lists are empty until those modules register at start-up.
//
// Handlers run on the sync thread that stored the mail, in registration order;
// an exception from a handler is logged and never fails the sync. Registration
// is thread-safe; register before syncs start.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmo::sync {

// The account (id, email, ...) and the ids of its new INBOX messages in UID order.
using NewMailHandler = std::function<void(const Json& account, const std::vector<long long>& email_ids)>;
// The sender of a message just stored by a forward sync.
using SenderHandler =
    std::function<void(const std::string& sender_email, const std::string& sender_name, long long account_id)>;

void on_new_mail(NewMailHandler handler);
void on_sender_seen(SenderHandler handler);

// Forgets every handler (tests).
void reset_sync_hooks();

// Called by the engine.
void run_new_mail_handlers(const Json& account, const std::vector<long long>& email_ids);
void run_sender_handlers(const std::string& sender_email, const std::string& sender_name, long long account_id);

}  // namespace velmo::sync
