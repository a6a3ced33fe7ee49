// Command builders; see commands.hpp.
#include "mail/imap/commands.hpp"

#include "mail/imap/utf7.hpp"

namespace velmo::mail::imap {
namespace {

// Decides whether a value can go out bare. "INBOX" can; "Sent Items" cannot because of the space.
// An empty value is refused too, since it would leave no argument at all, and add_astring then
// sends it as "".
bool _is_atom_safe(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Plain char may be signed, which would make bytes from 0x80 up negative; the cast lets the
    // range checks below see their real values.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
      default: break;
    }
  }
  return true;
}

// For commands that are one run of text. The text is sent as given, with no quoting, so arguments
// built into it must already be valid IMAP.
Command _simple(std::string name, std::string text) {
  Command c;
  c.name = std::move(name);
  c.add(std::move(text));
  return c;
}

}  // namespace

// These bytes cannot stand in a quoted string even when escaped. An empty value returns false and
// can be quoted.
bool needs_literal(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0 || c == '\r' || c == '\n' || u >= 0x80) return true;
  }
  return false;
}

// Escapes only the quote and the backslash: a"b becomes "a\"b". Other bytes pass through
// unchanged, which is why add_astring asks needs_literal first.
std::string quote_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Text following text is joined to the last part, so a new text part starts only at the beginning
// or after a literal. The parts therefore break just where a literal has to be announced.
Command& Command::add(std::string text) {
  if (!parts.empty() && !parts.back().literal) {
    parts.back().text += text;
  } else {
    parts.push_back({std::move(text), false});
  }
  return *this;
}

// Never merged with a neighbour, because each literal is announced with its own byte count.
Command& Command::add_literal(std::string bytes) {
  parts.push_back({std::move(bytes), true, {}});
  return *this;
}

Command& Command::add_literal_view(std::string_view bytes) {
  // A non-null view even for an empty literal, so bytes() never falls back to `text`.
  parts.push_back({{}, true, bytes.data() ? bytes : std::string_view("", 0)});
  return *this;
}

// Tries the forms from simplest to most general: bob goes bare, "a b" is quoted, and a value with
// a line break or an 8-bit byte becomes a literal, which may cost a wait for the server.
Command& Command::add_astring(std::string_view value) {
  if (_is_atom_safe(value)) return add(std::string(value));
  if (!needs_literal(value)) return add(quote_string(value));
  return add_literal(std::string(value));
}

// Encoding comes first, so the choice of form is made on the ASCII result: "R&D" turns into "R&-D"
// and can go bare.
Command& Command::add_mailbox(std::string_view utf8_name) { return add_astring(utf7_encode(utf8_name)); }

Command cmd_capability() { return _simple("CAPABILITY", "CAPABILITY"); }

Command cmd_idle() { return _simple("IDLE", "IDLE"); }

Command cmd_starttls() { return _simple("STARTTLS", "STARTTLS"); }

// Either argument may become a literal, so the command can have several parts; the sensitive flag
// covers them all.
Command cmd_login(std::string_view user, std::string_view password) {
  Command c;
  c.name = "LOGIN";
  c.sensitive = true;
  c.add("LOGIN ").add_astring(user).add(" ").add_astring(password);
  return c;
}

// The initial response is appended unquoted, so it must already be in the encoded form the
// protocol expects. When it is empty the command ends after the mechanism, without a trailing
// space.
Command cmd_authenticate(std::string_view mechanism, std::string_view initial_response) {
  Command c;
  c.name = "AUTHENTICATE";
  c.sensitive = true;
  c.add("AUTHENTICATE " + std::string(mechanism));
  if (!initial_response.empty()) c.add(" " + std::string(initial_response));
  return c;
}

// Names and values alternate in one list: name=x and version=1 give ID ("name" "x" "version" "1").
// With no fields the protocol wants NIL instead of an empty list.
Command cmd_id(const std::vector<std::pair<std::string, std::string>>& fields) {
  Command c;
  c.name = "ID";
  if (fields.empty()) {
    c.add("ID NIL");
    return c;
  }
  c.add("ID (");
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) c.add(" ");
    first = false;
    c.add(quote_string(k) + " " + quote_string(v));
  }
  c.add(")");
  return c;
}

Command cmd_list(std::string_view reference, std::string_view pattern) {
  Command c;
  c.name = "LIST";
  // Both arguments are always quoted: an empty reference has to appear as "", and the wildcards *
  // and % keep their meaning inside quotes.
  c.add("LIST ").add(quote_string(utf7_encode(reference))).add(" ").add(quote_string(utf7_encode(pattern)));
  return c;
}

Command cmd_select(std::string_view mailbox) {
  Command c;
  c.name = "SELECT";
  c.add("SELECT ").add_mailbox(mailbox);
  return c;
}

// The items are put between the parentheses as given, separated by spaces if there are several:
// "UIDVALIDITY" gives (UIDVALIDITY).
Command cmd_status(std::string_view mailbox, std::string_view items) {
  Command c;
  c.name = "STATUS";
  c.add("STATUS ").add_mailbox(mailbox).add(" (" + std::string(items) + ")");
  return c;
}

Command cmd_create(std::string_view mailbox) {
  Command c;
  c.name = "CREATE";
  c.add("CREATE ").add_mailbox(mailbox);
  return c;
}

// Removes a whole mailbox; single messages go through UID STORE and an expunge.
Command cmd_delete(std::string_view mailbox) {
  Command c;
  c.name = "DELETE";
  c.add("DELETE ").add_mailbox(mailbox);
  return c;
}

Command cmd_rename(std::string_view from, std::string_view to) {
  Command c;
  c.name = "RENAME";
  c.add("RENAME ").add_mailbox(from).add(" ").add_mailbox(to);
  return c;
}

Command cmd_uid_search(std::string_view criteria) { return _simple("UID SEARCH", "UID SEARCH " + std::string(criteria)); }

Command cmd_uid_fetch(std::string_view set, std::string_view items) {
  return _simple("UID FETCH", "UID FETCH " + std::string(set) + " " + std::string(items));
}

// For set "7", op "+FLAGS" and flags "\Seen" the text is UID STORE 7 +FLAGS (\Seen). The
// parentheses are added here, so callers pass the bare flags.
Command cmd_uid_store(std::string_view set, std::string_view op, std::string_view flags) {
  return _simple("UID STORE", "UID STORE " + std::string(set) + " " + std::string(op) + " (" + std::string(flags) + ")");
}

Command cmd_uid_copy(std::string_view set, std::string_view mailbox) {
  Command c;
  c.name = "UID COPY";
  c.add("UID COPY " + std::string(set) + " ").add_mailbox(mailbox);
  return c;
}

Command cmd_uid_move(std::string_view set, std::string_view mailbox) {
  Command c;
  c.name = "UID MOVE";
  c.add("UID MOVE " + std::string(set) + " ").add_mailbox(mailbox);
  return c;
}

// Removes only those messages of the set that are marked \Deleted, whereas plain EXPUNGE removes
// every message so marked in the selected folder.
Command cmd_uid_expunge(std::string_view set) { return _simple("UID EXPUNGE", "UID EXPUNGE " + std::string(set)); }

Command cmd_expunge() { return _simple("EXPUNGE", "EXPUNGE"); }

// Each optional argument brings its own leading space, so leaving out the flags or the date never
// leaves a double space.
Command cmd_append(std::string_view mailbox, std::string_view flags, std::string_view internal_date,
                   std::string_view message) {
  Command c;
  c.name = "APPEND";
  c.add("APPEND ").add_mailbox(mailbox);
  if (!flags.empty()) c.add(" (" + std::string(flags) + ")");
  if (!internal_date.empty()) c.add(" " + quote_string(internal_date));
  c.add(" ");
  // The message is a literal because it contains line breaks, and it is the last part, as APPEND
  // requires.
  c.add_literal_view(message);
  return c;
}

Command cmd_logout() { return _simple("LOGOUT", "LOGOUT"); }

}  // namespace velmo::mail::imap
