// Changing mail on the server: flags, moves, deletion, filing sent mail.
#include <algorithm>
#include <ctime>

#include "mail/imap/client.hpp"
#include "util/text.hpp"

namespace velmo::mail::imap {
namespace {

// Changes messages on the server through an IMAP session and reports the new UID where it can be
// learned. UIDs belong to one folder, so the operations on an existing message select its folder
// before they send UID commands. Trashing is a move that falls back to deletion, and a move itself
// falls back to copy, mark and expunge on servers without MOVE. append_sent differs from the rest:
// it opens its own session and logs failures, where the others let exceptions reach the caller.
std::optional<long long> _new_uid(const CommandResult& r, long long uid) {
  const ResponseCode* c = r.code("COPYUID");
  if (!c) return std::nullopt;
  // The two lists pair up by position: with source 4, 7 and destination 90, 91, UID 7 became 91.
  for (size_t i = 0; i < c->source.size() && i < c->destination.size(); ++i) {
    if (static_cast<long long>(c->source[i]) == uid) return static_cast<long long>(c->destination[i]);
  }
  return std::nullopt;
}

// Removes \Deleted messages: only this UID where UIDPLUS allows it, so messages
// that another client marked are left alone.
void _expunge(ImapSession& session, const std::string& set) {
  if (session.has_capability("UIDPLUS")) {
    session.run(cmd_uid_expunge(set));
  } else {
    session.run(cmd_expunge());
  }
}

}  // namespace

void set_flag(ImapSession& session, const std::string& folder, long long uid, const std::string& flag, bool value) {
  session.select(folder);
  // Adds or removes this one flag and leaves the others as they are. SILENT asks the server not to
  // send the new flags back.
  session.run(cmd_uid_store(std::to_string(uid), value ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flag));
}

std::optional<long long> move_email(ImapSession& session, const std::string& folder, long long uid,
                                    const std::string& destination) {
  session.select(folder);
  std::string set = std::to_string(uid);
  if (session.has_capability("MOVE")) return _new_uid(session.run(cmd_uid_move(set, destination)), uid);
  // The copy must come first: after the expunge the UID has nothing left to copy. Its reply is
  // kept because the new UID is read from it, not from the later commands.
  CommandResult copied = session.run(cmd_uid_copy(set, destination));
  session.run(cmd_uid_store(set, "+FLAGS.SILENT", "\\Deleted"));
  _expunge(session, set);
  return _new_uid(copied, uid);
}

void trash_email(ImapSession& session, const std::string& folder, long long uid) {
  std::optional<std::string> trash = find_trash_folder(session);
  // Without a trash folder, or when the message already lies in it, the message is deleted for
  // good.
  if (trash && *trash != folder) {
    move_email(session, folder, uid, *trash);
    return;
  }
  delete_email(session, folder, uid);
}

void delete_email(ImapSession& session, const std::string& folder, long long uid) {
  session.select(folder);
  std::string set = std::to_string(uid);
  session.run(cmd_uid_store(set, "+FLAGS.SILENT", "\\Deleted"));
  _expunge(session, set);
}

std::optional<long long> append_message(ImapSession& session, const std::string& folder, const std::string& flags,
                                        const std::string& message, const std::string& message_id) {
  CommandResult r = session.run(cmd_append(folder, flags, internal_date(std::chrono::system_clock::now()), message));
  // The server's own answer is preferred; the Message-ID search below is for servers that send no
  // APPENDUID. An empty result means that the UID is unknown, not that the append failed.
  if (const ResponseCode* c = r.code("APPENDUID"); c && !c->destination.empty()) {
    return static_cast<long long>(c->destination.back());
  }
  // The id goes into a quoted search string, which a quote, backslash or line break would end or
  // corrupt.
  if (message_id.empty() || message_id.find_first_of("\"\\\r\n") != std::string::npos) return std::nullopt;
  session.select(folder);
  CommandResult found = session.run(cmd_uid_search("HEADER Message-ID \"" + message_id + "\""));
  std::optional<long long> uid;
  for (const auto& resp : found.untagged) {
    if (const auto* s = std::get_if<SearchResponse>(&resp)) {
      // Several copies may share a Message-ID. UIDs grow as messages are added, so the highest is
      // the latest: hits 12 and 40 give 40.
      for (auto u : s->numbers) uid = std::max(uid.value_or(0), static_cast<long long>(u));
    }
  }
  return uid;
}

std::string internal_date(std::chrono::system_clock::time_point t) {
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first, as / and % would both give negative parts. An offset of -12600
  // seconds is -210 minutes and prints as -0330.
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, MONTHS[tm.tm_mon % 12],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

void append_sent(const MailConfig& cfg, const std::string& message, const ImapOptions& options) {
  try {
    auto session = connect_imap(cfg, options);
    std::optional<std::string> sent = find_sent_folder(*session);
    // An account without a Sent folder is not an error: nothing is filed or logged.
    if (!sent) return;
    session->select(*sent);
    // Filed as read: the user wrote it.
    session->run(cmd_append(*sent, "\\Seen", internal_date(std::chrono::system_clock::now()), message));
  } catch (const std::exception& e) {
    log::Logger(options.log_name).warning("append sent failed for {}: {}", cfg.email, e.what());
  }
}

}  // namespace velmo::mail::imap
