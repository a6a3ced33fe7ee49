/*
 * Builds test messages and drives an already open IMAP session to store them, list them and create
 * folders.
 */
#include "support/mail_fixtures.hpp"

#include "support/testenv.hpp"

namespace velmo::test {

using namespace mail::imap;

// The empty line before the body ends the headers. The body is inserted as given, followed by
// CRLF.
std::string sample_message(const std::string& subject, const std::string& body) {
  return "From: Sender <sender@example.com>\r\nTo: rcpt@example.com\r\nSubject: " + subject +
         "\r\nDate: Thu, 17 Sep 2026 22:31:05 +0800\r\nMessage-ID: <" + unique_token() +
         "@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

std::vector<long long> append_messages(ImapSession& session, const std::string& folder,
                                       const std::vector<std::string>& messages) {
  std::vector<long long> uids;
  for (const auto& m : messages) {
    CommandResult r = session.run(cmd_append(folder, "", "", m));
    const ResponseCode* code = r.code("APPENDUID");
    // Without an APPENDUID code the entry is -1, so results still line up with messages by
    // position.
    uids.push_back(code && !code->destination.empty() ? static_cast<long long>(code->destination[0]) : -1);
  }
  return uids;
}

std::vector<long long> all_uids(ImapSession& session, const std::string& folder) {
  // UID SEARCH works on the selected folder, and this one stays selected afterwards.
  session.select(folder);
  std::vector<long long> out;
  // Numbers from several search responses are joined; no match gives an empty list.
  for (const auto& r : session.run(cmd_uid_search("ALL")).untagged) {
    if (const auto* s = std::get_if<SearchResponse>(&r)) {
      for (auto n : s->numbers) out.push_back(static_cast<long long>(n));
    }
  }
  return out;
}

void create_folder(ImapSession& session, const std::string& folder) {
  Command c;
  c.name = "CREATE";
  c.add("CREATE ").add_mailbox(folder);
  session.run(c);
}

}  // namespace velmo::test
