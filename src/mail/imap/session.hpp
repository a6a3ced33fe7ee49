// One IMAP connection after the transport is up: tags, the greeting, commands
// with their literals and continuations, untagged responses collected per
// command, capabilities, LOGIN and SASL XOAUTH2, SELECT, and LOGOUT when the
// session ends.
//
// Ownership and threads: a session owns its stream and belongs to the thread
// that opened it; it is never shared. After a network or protocol failure the
// session is broken: every later command fails at once, and LOGOUT is skipped.
//
// Tracing: with `trace` on (VELMO_IMAP_TRACE=1 in the environment), each line
// sent and received is logged at debug level; login arguments are never logged
// and literals appear as "N bytes omitted".
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/commands.hpp"
#include "mail/imap/lexer.hpp"
#include "mail/imap/responses.hpp"
#include "mail/socket.hpp"
#include "util/log.hpp"

namespace velmo::mail::imap {

inline constexpr Millis IMAP_TIMEOUT{60000};

struct SessionOptions {
  Millis timeout = IMAP_TIMEOUT;  // every wait for the server
  FrameLimits limits;
  // Untagged data collected for one command, counted in wire bytes plus a
  // fixed overhead per response; more ends the session with a protocol error.
  size_t max_untagged_bytes = 512u << 20;
  // Capabilities the client must not use even when the server offers them
  // (upper case), e.g. {"MOVE"} to take the COPY path.
  std::set<std::string> ignore_capabilities;
  bool trace = false;
  std::string log_name = "imap";
};

// The environment's tracing switch (VELMO_IMAP_TRACE set and not "0").
bool trace_from_environment();

struct CommandResult {
  StatusResponse tagged;
  std::vector<Response> untagged;
  bool ok() const { return tagged.status == Status::ok; }
  // The response code of the tagged answer or of an untagged OK, by name.
  const ResponseCode* code(std::string_view name) const;
};

struct SelectInfo {
  std::optional<uint64_t> uidvalidity;
  std::optional<uint64_t> uidnext;
  uint64_t exists = 0;
};

class ImapSession {
 public:
  using ContinuationHandler = std::function<std::string(const std::string& challenge)>;

  ImapSession(std::unique_ptr<ByteStream> stream, SessionOptions options = {});
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // Reads the server's greeting. Throws ImapError when the server says BYE.
  void read_greeting();
  bool preauthenticated() const { return preauth_; }

  // Sends a command and reads until its tagged answer; NO and BAD are returned.
  // `on_continuation` answers continuation requests that are not for a literal.
  CommandResult execute(const Command& command, const ContinuationHandler& on_continuation = {});
  // Like execute, but NO and BAD throw ImapCommandError.
  CommandResult run(const Command& command);

  // Asks the server once when the capabilities are not known.
  bool has_capability(std::string_view name);
  // After STARTTLS what the server said before counts no more (RFC 3501 §6.2.1).
  void forget_capabilities() { caps_known_ = false; }

  // Throw ImapAuthError when the server rejects the login.
  void login(std::string_view user, std::string_view password);
  void authenticate_xoauth2(std::string_view user, std::string_view access_token);

  SelectInfo select(const std::string& mailbox);
  const std::string& selected() const { return selected_; }

  // IDLE (RFC 2177) on the selected mailbox: waits until the server reports
  // a change of the mailbox's size (EXISTS, RECENT or EXPUNGE), `max_wait`
  // passes, or `should_stop` answers true (asked every `slice`); then sends
  // DONE and reads the tagged answer. Untagged data while idling is bounded
  // like any command's. Throws on network errors and when the server refuses
  // IDLE (ImapCommandError).
  enum class IdleOutcome { changed, timeout, stopped };
  IdleOutcome idle(Millis max_wait, const std::function<bool()>& should_stop, Millis slice = Millis(500));

  // LOGOUT (errors ignored) and closes the connection. Called by the destructor.
  void logout() noexcept;

  bool broken() const { return broken_; }
  const SessionOptions& options() const { return options_; }
  const log::Logger& logger() const { return log_; }

 private:
  Response _read_response(std::string& raw);
  void _write(std::string_view data, std::string_view trace);
  void _note(const Response& r);
  void _after_login(const CommandResult& result);
  void _fail_if_broken() const;
  template <class F>
  auto _guard(F&& fn) -> decltype(fn());

  std::unique_ptr<ByteStream> stream_;
  SessionOptions options_;
  log::Logger log_;
  ResponseFramer framer_;
  unsigned tag_counter_ = 0;
  std::set<std::string> caps_;
  bool caps_known_ = false;
  bool preauth_ = false;
  bool broken_ = false;
  bool closed_ = false;
  std::string bye_text_;
  std::string selected_;
};

// The XOAUTH2 initial response: "user=" email ^A "auth=Bearer " token ^A ^A.
std::string xoauth2_string(std::string_view email, std::string_view access_token);

}  // namespace velmo::mail::imap
