// IMAP command builders, one per command the client sends. A command is a list
// of pieces: text, and literals that the session announces as "{n}" (waiting
// for the server's continuation, RFC 3501 §7.5) or as "{n+}" when the server
// has LITERAL+ (RFC 7888). Mailbox names are given in UTF-8 and sent in
// modified UTF-7.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::mail::imap {

struct CommandPart {
  std::string text;
  bool literal = false;
  // A literal borrowed from the caller instead of `text`: a message appended
  // to a folder may be tens of megabytes and is not copied into the command.
  std::string_view borrowed;
  std::string_view bytes() const { return borrowed.data() ? borrowed : std::string_view(text); }
};

struct Command {
  std::string name;  // for errors and traces: "LOGIN", "UID FETCH", ...
  std::vector<CommandPart> parts;
  bool sensitive = false;  // arguments never traced

  Command& add(std::string text);
  // An astring: atom when possible, else a quoted string, else a literal.
  Command& add_astring(std::string_view value);
  Command& add_literal(std::string bytes);
  // A literal whose bytes must outlive the command's run.
  Command& add_literal_view(std::string_view bytes);
  Command& add_mailbox(std::string_view utf8_name);
};

// An IMAP quoted string (RFC 3501 §4.3), or nothing when the value needs a literal
// (CR, LF, NUL or 8-bit bytes).
bool needs_literal(std::string_view value);
std::string quote_string(std::string_view value);

Command cmd_capability();
Command cmd_starttls();  // RFC 3501 §6.2.1
Command cmd_login(std::string_view user, std::string_view password);  // RFC 3501 §6.2.3
// AUTHENTICATE XOAUTH2 (RFC 4959 initial response when `initial_response` is not empty).
Command cmd_authenticate(std::string_view mechanism, std::string_view initial_response);
Command cmd_id(const std::vector<std::pair<std::string, std::string>>& fields);  // RFC 2971
Command cmd_list(std::string_view reference, std::string_view pattern);          // RFC 3501 §6.3.8
Command cmd_select(std::string_view mailbox);                                    // §6.3.1
Command cmd_status(std::string_view mailbox, std::string_view items);            // §6.3.10
Command cmd_create(std::string_view mailbox);                                    // §6.3.3
Command cmd_delete(std::string_view mailbox);                                    // §6.3.4
Command cmd_rename(std::string_view from, std::string_view to);                  // §6.3.5
Command cmd_uid_search(std::string_view criteria);                               // §6.4.4, §6.4.8
Command cmd_uid_fetch(std::string_view set, std::string_view items);             // §6.4.5
Command cmd_uid_store(std::string_view set, std::string_view op, std::string_view flags);  // §6.4.6
Command cmd_uid_copy(std::string_view set, std::string_view mailbox);            // §6.4.7
Command cmd_uid_move(std::string_view set, std::string_view mailbox);            // RFC 6851 §3.1
Command cmd_uid_expunge(std::string_view set);                                   // RFC 4315 §2.1
Command cmd_idle();                                                              // RFC 2177 §3
Command cmd_expunge();                                                           // §6.4.3
// §6.3.11; `internal_date` like "18-Sep-2026 10:31:05 +0800", may be empty.
// The message is borrowed, not copied: it must outlive the command's run.
Command cmd_append(std::string_view mailbox, std::string_view flags, std::string_view internal_date,
                   std::string_view message);
Command cmd_logout();

}  // namespace velmo::mail::imap
