// Small helpers for tests that put mail on the real IMAP server.
#pragma once
#include <string>
#include <vector>

#include "mail/imap/session.hpp"

namespace velmo::test {

// A short plain-text message with a unique Message-ID.
std::string sample_message(const std::string& subject, const std::string& body = "hello");

// APPENDs the messages to the folder; their UIDs in order.
std::vector<long long> append_messages(mail::imap::ImapSession& session, const std::string& folder,
                                       const std::vector<std::string>& messages);

// UID SEARCH ALL in the folder (selects it).
std::vector<long long> all_uids(mail::imap::ImapSession& session, const std::string& folder);

// CREATE a folder.
void create_folder(mail::imap::ImapSession& session, const std::string& folder);

}  // namespace velmo::test
