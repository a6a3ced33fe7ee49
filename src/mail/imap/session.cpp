// The IMAP session: command/response exchange over a byte stream.
#include "mail/imap/session.hpp"

#include <algorithm>

#include <cstdlib>

#include "mail/imap/errors.hpp"
#include "mail/net_error.hpp"
#include "security/cipher.hpp"
#include "util/text.hpp"

namespace velmo::mail::imap {
namespace {

// Literals from this size on are written on their own instead of joined to the command.
constexpr size_t LARGE_LITERAL = 1u << 20;

constexpr size_t READ_CHUNK = 64 * 1024;
// Charged on top of the raw bytes, so that a flood of tiny responses also reaches
// max_untagged_bytes: a 10-byte response counts as 138.
constexpr size_t RESPONSE_OVERHEAD = 128;  // bookkeeping per stored response
constexpr size_t TRACE_CHARS = 200;
constexpr Millis LOGOUT_TIMEOUT{5000};

// Changes ASCII letters only and ignores the locale, so capability names compare the same
// everywhere. 'a' (97) becomes 'A' (65); other bytes stay as they are.
std::string _upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// A line for the trace: the first line only, cut short, literals summarised.
std::string _trace_text(std::string_view raw) {
  // Without a line break nl is npos, and substr(0, npos) takes the whole text.
  auto nl = raw.find_first_of("\r\n");
  std::string_view first = raw.substr(0, nl);
  // The cut counts bytes and may split a multi-byte character, so the piece is made valid UTF-8
  // after cutting, not before.
  std::string out = text::to_valid_utf8(first.substr(0, TRACE_CHARS));
  if (first.size() > TRACE_CHARS || nl != std::string_view::npos) {
    out += " … (" + std::to_string(raw.size()) + " bytes omitted)";
  }
  return out;
}

}  // namespace

bool trace_from_environment() {
  const char* v = std::getenv("VELMO_IMAP_TRACE");
  // A variable that is set but empty counts as off, like "0". Any other value turns tracing on,
  // even "false".
  return v && *v && std::string_view(v) != "0";
}

// The tagged answer wins over untagged ones; among those the first match is taken, whatever its
// status. The pointer refers into this CommandResult, so it must not outlive it.
const ResponseCode* CommandResult::code(std::string_view name) const {
  if (tagged.code && tagged.code->name == name) return &*tagged.code;
  for (const auto& r : untagged) {
    if (const auto* st = std::get_if<StatusResponse>(&r); st && st->code && st->code->name == name) {
      return &*st->code;
    }
  }
  return nullptr;
}

// The initialisers after options_ must read the member, because the parameter has been moved from.
// This relies on options_ being declared before log_ and framer_ in the class.
ImapSession::ImapSession(std::unique_ptr<ByteStream> stream, SessionOptions options)
    : stream_(std::move(stream)),
      options_(std::move(options)),
      log_(options_.log_name, options_.trace ? log::Level::debug : log::Level::warning),
      framer_(options_.limits) {
  stream_->set_timeout(options_.timeout);
}

// logout() is noexcept and returns at once on a closed session, so an explicit logout earlier does
// not lead to a second one here.
ImapSession::~ImapSession() { logout(); }

// logout() resets stream_, so for guarded calls the closed_ test is also what keeps them from
// using a null stream.
void ImapSession::_fail_if_broken() const {
  if (closed_) throw ConnectionClosed("IMAP session already closed");
  if (broken_) throw ConnectionClosed("IMAP connection is no longer usable");
}

// Runs one whole exchange. A network or protocol error in the middle leaves unread or half-sent
// data, and a later command could take the old answer for its own; hence broken_ is set for good.
// Exceptions of other types pass through without touching the flag, so a refused command leaves
// the session usable.
template <class F>
auto ImapSession::_guard(F&& fn) -> decltype(fn()) {
  _fail_if_broken();
  try {
    return fn();
  } catch (const NetworkError&) {
    broken_ = true;
    throw;
  } catch (const ImapProtocolError&) {
    broken_ = true;
    throw;
  }
}

Response ImapSession::_read_response(std::string& raw) {
  for (;;) {
    // The framer is asked before the stream because one read may deliver several responses.
    // Reading first could block while a complete response is already waiting in the framer.
    if (auto next = framer_.next()) {
      raw = std::move(*next);
      if (options_.trace) log_.debug("S: {}", _trace_text(raw));
      Response response = parse_response(raw);
      if (!framer_.truncated().empty()) {
        // Several literals of one response may have been cut. Only the largest original size is
        // reported, and of the parsed responses only a FETCH carries it on.
        uint64_t largest = *std::max_element(framer_.truncated().begin(), framer_.truncated().end());
        log_.warning("server sent a literal of {} bytes; only its first {} bytes were kept", largest,
                     options_.limits.kept_prefix);
        if (auto* fetch = std::get_if<FetchResponse>(&response)) fetch->truncated_from = largest;
      }
      return response;
    }
    char buf[READ_CHUNK];
    size_t n = stream_->read_some(buf, sizeof buf);
    // Zero bytes means the server closed its end. If a BYE came before, its text from _note()
    // explains why.
    if (n == 0) {
      if (!bye_text_.empty()) throw ConnectionClosed("server closed the connection: " + bye_text_);
      throw ConnectionClosed("server closed the connection");
    }
    framer_.feed(std::string_view(buf, n));
  }
}

// `trace` is what the log may show in place of `data`; callers leave secrets out of it. An empty
// trace logs nothing.
void ImapSession::_write(std::string_view data, std::string_view trace) {
  if (options_.trace && !trace.empty()) log_.debug("C: {}", trace);
  stream_->write_all(data);
}

void ImapSession::_note(const Response& r) {
  if (const auto* st = std::get_if<StatusResponse>(&r)) {
    if (st->status == Status::bye) bye_text_ = st->text.empty() ? "BYE" : st->text;
    if (st->code && st->code->name == "CAPABILITY") {
      // Each announcement replaces the whole set instead of adding to it, so capabilities the
      // server no longer lists disappear.
      caps_ = std::set<std::string>(st->code->atoms.begin(), st->code->atoms.end());
      caps_known_ = true;
    }
  } else if (const auto* cap = std::get_if<CapabilityResponse>(&r)) {
    caps_ = std::set<std::string>(cap->capabilities.begin(), cap->capabilities.end());
    caps_known_ = true;
  }
}

void ImapSession::read_greeting() {
  _guard([&] {
    std::string raw;
    Response r = _read_response(raw);
    const auto* st = std::get_if<StatusResponse>(&r);
    if (!st || !st->tag.empty()) throw ImapProtocolError("unexpected IMAP greeting: " + _trace_text(raw));
    // Noted before the status is judged: a greeting that carries a CAPABILITY code saves
    // has_capability() a request later.
    _note(r);
    if (st->status == Status::bye) {
      // Set by hand, since _guard() marks the session broken only for the two error types it
      // catches and this refusal is thrown as ImapError.
      broken_ = true;
      throw ImapError(st->text.empty() ? "server refused the connection" : st->text);
    }
    if (st->status != Status::ok && st->status != Status::preauth) {
      throw ImapProtocolError("unexpected IMAP greeting: " + _trace_text(raw));
    }
    preauth_ = st->status == Status::preauth;
    return 0;
  });
}

// Sends the parts in order, pausing at each literal that needs the server's consent, then reads
// until the tagged answer. Without LITERAL+, a text part "X " followed by an 11-byte literal goes
// out as "A0001 X {11}\r\n", a wait for "+", the 11 bytes, and a final "\r\n".
CommandResult ImapSession::execute(const Command& command, const ContinuationHandler& on_continuation) {
  return _guard([&] {
    char tagbuf[16];
    // %04u is a minimum width: 1 gives "A0001" and 10000 gives "A10000". The largest 32-bit value
    // needs 11 characters and the terminator, which fits the buffer. idle() draws from the same
    // counter, so the two do not reuse each other's tags.
    std::snprintf(tagbuf, sizeof tagbuf, "A%04u", ++tag_counter_);
    const std::string tag = tagbuf;
    CommandResult result;
    size_t untagged_bytes = 0;

    // Reads one response. Untagged ones are collected into the result (and
    // nothing is returned); continuations and the tagged answer are returned.
    auto read_one = [&]() -> std::optional<Response> {
      std::string raw;
      Response r = _read_response(raw);
      if (auto* st = std::get_if<StatusResponse>(&r); st && !st->tag.empty()) {
        // Only one command is under way at a time, so another tag means that requests and answers
        // are out of step. The protocol error makes the session unusable.
        if (st->tag != tag) throw ImapProtocolError("answer for an unknown tag: " + st->tag);
        return r;
      }
      if (std::holds_alternative<ContinuationResponse>(r)) return r;
      _note(r);
      untagged_bytes += raw.size() + RESPONSE_OVERHEAD;
      // Checked before the response is stored, so the one that crosses the limit is not kept.
      if (untagged_bytes > options_.max_untagged_bytes) throw ImapProtocolError("server sent too much data");
      result.untagged.push_back(std::move(r));
      return std::nullopt;
    };

    // Decided once, and only if the command has a literal. It relies on capabilities already known
    // instead of asking for them, because a request here would start another execute() inside this
    // one. When they are unknown, the slower synchronising form is used.
    bool literal_plus = false;
    for (const auto& p : command.parts) {
      if (p.literal) {
        literal_plus = caps_known_ && caps_.count("LITERAL+") && !options_.ignore_capabilities.count("LITERAL+");
        break;
      }
    }

    // `pending` gathers wire text until something has to be sent, so a command without literals
    // goes out in a single write.
    std::string pending = tag + " ";
    // For a sensitive command the trace is fixed here to tag and name; the branches below add
    // neither its text nor its literal sizes.
    std::string trace = command.sensitive ? tag + " " + command.name + " <omitted>" : tag + " ";
    for (size_t i = 0; i < command.parts.size(); ++i) {
      const CommandPart& part = command.parts[i];
      if (!part.literal) {
        pending += part.text;
        if (!command.sensitive) trace += part.text;
        continue;
      }
      std::string size = std::to_string(part.bytes().size());
      // "{5}" asks the server to agree first, while "{5+}" announces that the five bytes follow
      // without waiting.
      pending += "{" + size + (literal_plus ? "+" : "") + "}\r\n";
      if (!command.sensitive) trace += "{" + size + "} <" + size + " bytes omitted>";
      if (literal_plus && part.bytes().size() < LARGE_LITERAL) {
        pending += part.bytes();
        continue;
      }
      if (literal_plus) {
        // Written straight from the command rather than copied behind the
        // announcement: a message appended to Sent may be tens of megabytes.
        _write(pending, trace);
        pending.clear();
        trace.clear();
        // Goes to the stream directly, past _write(), so the literal's bytes do not reach the log.
        stream_->write_all(part.bytes());
        continue;
      }
      // Synchronising literal: wait for "+" before sending the bytes.
      _write(pending, trace);
      pending.clear();
      trace.clear();
      // Untagged responses may arrive before the "+"; read_one() stores them and returns nothing,
      // so the wait goes on.
      for (;;) {
        std::optional<Response> r = read_one();
        if (!r) continue;
        if (auto* st = std::get_if<StatusResponse>(&*r)) {
          result.tagged = std::move(*st);
          return result;  // refused before the literal was sent
        }
        break;  // continuation
      }
      stream_->write_all(part.bytes());
    }
    pending += "\r\n";
    // The trace is empty when nothing but the closing line break follows a literal; "(continued)"
    // still records that write.
    _write(pending, trace.empty() ? "(continued)" : trace);

    for (;;) {
      std::optional<Response> r = read_one();
      if (!r) continue;
      if (auto* cont = std::get_if<ContinuationResponse>(&*r)) {
        // Without a handler there is no valid reply to send and the server would keep waiting, so
        // the exchange ends as a protocol error.
        if (!on_continuation) throw ImapProtocolError("unexpected continuation request");
        _write(on_continuation(cont->text) + "\r\n", command.sensitive ? "<omitted>" : "(continuation)");
        continue;
      }
      // read_one() returns the tagged answer without noting it. Noting it here picks up a
      // CAPABILITY code in a tagged OK, which _after_login() relies on.
      _note(*r);
      result.tagged = std::move(std::get<StatusResponse>(*r));
      return result;
    }
  });
}

ImapSession::IdleOutcome ImapSession::idle(Millis max_wait, const std::function<bool()>& should_stop, Millis slice) {
  return _guard([&] {
    char tagbuf[16];
    std::snprintf(tagbuf, sizeof tagbuf, "A%04u", ++tag_counter_);
    const std::string tag = tagbuf;
    size_t untagged_bytes = 0;
    // The tagged answer ends the command; untagged data is counted against
    // the same bound as any command's, then dropped.
    auto read_one = [&](std::string& raw) -> Response {
      Response r = _read_response(raw);
      if (auto* st = std::get_if<StatusResponse>(&r); st && !st->tag.empty() && st->tag != tag)
        throw ImapProtocolError("answer for an unknown tag: " + st->tag);
      // Unlike in execute(), the tagged answer is noted here as well, so the callers below need
      // not do it.
      if (!std::holds_alternative<ContinuationResponse>(r)) _note(r);
      untagged_bytes += raw.size() + RESPONSE_OVERHEAD;
      if (untagged_bytes > options_.max_untagged_bytes) throw ImapProtocolError("server sent too much data");
      return r;
    };
    // Throws in every case, so the code after a call is not reached. The error type is not one
    // that _guard() names.
    auto refused = [&](const StatusResponse& st) {
      throw ImapCommandError("IDLE", std::string(status_name(st.status)), st.text);
    };

    _write(tag + " IDLE\r\n", tag + " IDLE");
    for (;;) {  // until the continuation: the server is idling
      std::string raw;
      Response r = read_one(raw);
      if (std::holds_alternative<ContinuationResponse>(r)) break;
      if (auto* st = std::get_if<StatusResponse>(&r); st && st->tag == tag) refused(*st);
    }

    IdleOutcome outcome = IdleOutcome::timeout;
    // A steady clock keeps the deadline right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    // Short reads let should_stop be asked regularly. With max_wait 1200 ms and slice 500 ms on a
    // silent line, reads end near 500, 1000 and 1500 ms, so the deadline is noticed only at about
    // 1500.
    stream_->set_timeout(slice);
    try {
      for (;;) {
        // Asked before the deadline is checked, so when both apply the outcome is `stopped`. With
        // a max_wait of zero nothing is read here, but DONE is still sent below.
        if (should_stop && should_stop()) {
          outcome = IdleOutcome::stopped;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::string raw;
        Response r;
        try {
          r = read_one(raw);
        } catch (const TimeoutError&) {
          continue;  // a slice without news; the framer keeps any partial line
        }
        if (auto* st = std::get_if<StatusResponse>(&r); st && st->tag == tag) {
          // The server ended the IDLE by itself (RFC 2177 allows a tagged NO).
          stream_->set_timeout(options_.timeout);
          // The command is already finished, so DONE must not follow: the server would read it as
          // a new command.
          if (st->status != Status::ok) refused(*st);
          return IdleOutcome::timeout;
        }
        if (auto* count = std::get_if<CountResponse>(&r)) {
          // Other untagged data, such as flag changes, does not end the wait.
          if (count->kind == "EXISTS" || count->kind == "RECENT" || count->kind == "EXPUNGE") {
            outcome = IdleOutcome::changed;
            break;
          }
        }
      }
    } catch (...) {
      // Errors leave the loop too, and the short slice must not stay on as the timeout of later
      // commands.
      stream_->set_timeout(options_.timeout);
      throw;
    }
    // Restored before DONE, so that the wait for the tagged answer gets the full time and not just
    // one slice.
    stream_->set_timeout(options_.timeout);
    _write("DONE\r\n", "DONE");
    // What still arrives before the tagged answer is noted and counted but does not alter the
    // outcome: an EXISTS that comes after the deadline still yields `timeout`.
    for (;;) {
      std::string raw;
      Response r = read_one(raw);
      if (auto* st = std::get_if<StatusResponse>(&r); st && st->tag == tag) {
        if (st->status != Status::ok) refused(*st);
        return outcome;
      }
    }
  });
}

CommandResult ImapSession::run(const Command& command) {
  CommandResult r = execute(command);
  if (!r.ok()) throw ImapCommandError(command.name, std::string(status_name(r.tagged.status)), r.tagged.text);
  return r;
}

bool ImapSession::has_capability(std::string_view name) {
  std::string want = _upper(name);
  // Looked up first, so an ignored capability is denied without any request to the server.
  if (options_.ignore_capabilities.count(want)) return false;
  // The result can be dropped because execute() has already passed the untagged answer to _note(),
  // which fills caps_. A refusal throws ImapCommandError.
  if (!caps_known_) run(cmd_capability());
  return caps_.count(want) > 0;
}

void ImapSession::_after_login(const CommandResult& result) {
  // Capabilities usually change with the login (UIDPLUS, MOVE appear only now).
  if (result.tagged.code && result.tagged.code->name == "CAPABILITY") return;  // noted already
  bool announced = false;
  for (const auto& r : result.untagged) announced = announced || std::holds_alternative<CapabilityResponse>(r);
  // The old set counts no more, and clearing the flag makes the next has_capability() ask again.
  if (!announced) caps_known_ = false;
}

void ImapSession::login(std::string_view user, std::string_view password) {
  CommandResult r = execute(cmd_login(user, password));
  // Only NO means rejected credentials. BAD complains about the command itself and so becomes a
  // plain ImapCommandError below.
  if (r.tagged.status == Status::no) throw ImapAuthError("LOGIN", "NO", r.tagged.text);
  if (!r.ok()) throw ImapCommandError("LOGIN", std::string(status_name(r.tagged.status)), r.tagged.text);
  _after_login(r);
}

void ImapSession::authenticate_xoauth2(std::string_view user, std::string_view access_token) {
  std::string initial = security::base64_encode(xoauth2_string(user, access_token));
  // May itself send a CAPABILITY command, so it has to run before the AUTHENTICATE exchange
  // begins.
  bool inline_ir = has_capability("SASL-IR");
  bool sent = inline_ir;
  // A failure comes as a continuation carrying the error details (base64 JSON);
  // the client answers it with an empty line and then gets the tagged NO.
  CommandResult r = execute(cmd_authenticate("XOAUTH2", inline_ir ? initial : ""), [&](const std::string&) {
    // Without SASL-IR the first continuation asks for the credentials and a second one carries the
    // error. With SASL-IR the credentials went out with the command, so the first continuation is
    // already the error and gets the empty line.
    if (!sent) {
      sent = true;
      return initial;
    }
    return std::string();
  });
  if (r.tagged.status == Status::no) throw ImapAuthError("AUTHENTICATE", "NO", r.tagged.text);
  if (!r.ok()) throw ImapCommandError("AUTHENTICATE", std::string(status_name(r.tagged.status)), r.tagged.text);
  _after_login(r);
}

SelectInfo ImapSession::select(const std::string& mailbox) {
  // Cleared before the command because a failed SELECT leaves no mailbox selected; run() then
  // throws and the name stays empty.
  selected_.clear();
  CommandResult r = run(cmd_select(mailbox));
  SelectInfo info;
  for (const auto& resp : r.untagged) {
    if (const auto* st = std::get_if<StatusResponse>(&resp); st && st->code) {
      if (st->code->name == "UIDVALIDITY") info.uidvalidity = st->code->number;
      if (st->code->name == "UIDNEXT") info.uidnext = st->code->number;
    } else if (const auto* c = std::get_if<CountResponse>(&resp); c && c->kind == "EXISTS") {
      info.exists = c->number;
    }
  }
  selected_ = mailbox;
  return info;
}

void ImapSession::logout() noexcept {
  if (closed_) return;
  if (!broken_ && stream_) {
    try {
      // Bounds each wait while closing: with the default of 60000 ms it becomes 5000, while a
      // shorter configured timeout is kept.
      stream_->set_timeout(std::min(options_.timeout, LOGOUT_TIMEOUT));
      execute(cmd_logout());
    } catch (const std::exception& e) {
      log_.debug("logout: {}", e.what());
    }
  }
  // Set only after execute(), which _fail_if_broken() would refuse on a closed session.
  closed_ = true;
  stream_.reset();
}

std::string xoauth2_string(std::string_view email, std::string_view access_token) {
  std::string out = "user=";
  out += email;
  // Added as a character of its own: in the literal "\x01auth" the hex escape would run on and
  // swallow the 'a'.
  out += '\x01';
  out += "auth=Bearer ";
  out += access_token;
  out += "\x01\x01";
  return out;
}

}  // namespace velmo::mail::imap
