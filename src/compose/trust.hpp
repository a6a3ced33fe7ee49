// Whom mail may reach without the user's approval: the one rule the agent in
// auto mode, the external API and the assistant tools share.
//
// An address is trusted for an account when the user has written to it from
// that account (a message in the account's Sent folder, or a draft of the
// account Velmo has sent) or the user added or edited it as a contact by hand.
// Nothing a sender, the agent or an API key can do makes an address trusted:
// the From and To of received mail, collected contacts and contacts the agent
// or a key wrote do not count. Every send that goes out unattended goes only
// to trusted addresses, so the sent mail it leaves behind adds no one new.
//
// Any thread; the calling thread's database connection.
#pragma once
#include <string>
#include <string_view>

namespace velmo::compose {

bool trusted_recipient(std::string_view address, long long account_id);

// Why the draft may not go out without the user (its first untrusted address,
// or its attachments), empty when it may. Every address the message would
// reach counts, copies included: a hostile prompt would otherwise put the
// outside address in Bcc. Empty for a draft that does not exist (the sending
// path answers that).
std::string unattended_send_refusal(long long draft_id);

}  // namespace velmo::compose
