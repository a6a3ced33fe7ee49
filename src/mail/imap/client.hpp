// The operations through which the program talks IMAP: opening an
// authenticated session, the connection test of the account forms, folders,
// UIDVALIDITY, the special folders, fetching and parsing mail (never setting
// \Seen), new mail in resumable chunks, flag sets, flags, moving, deleting,
// filing sent mail, and the Re:/Fwd: subject rules.
//
// Nothing here keeps state; each operation takes an open session or the
// connection parameters. Errors pass to the caller (NetworkError,
// ImapAuthError for a rejected login, ImapCommandError, ImapProtocolError)
// except where an operation says otherwise. Sessions belong to one thread.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "mail/imap/session.hpp"
#include "mail/mail_config.hpp"
#include "mail/mime.hpp"
#include "mail/proxy.hpp"

namespace velmo::mail::imap {

inline constexpr size_t NEW_MAIL_CHUNK = 25;
// A chunk of new mail is also cut at this many bytes (by the sizes the server
// announces; at least one message), so that large messages are held a few at
// a time: a chunk is kept raw and parsed at once.
inline constexpr size_t NEW_MAIL_CHUNK_BYTES = 8u << 20;
inline constexpr Millis CHUNK_PAUSE{200};
inline constexpr const char* SEEN_FLAG = "\\Seen";
inline constexpr const char* FLAGGED_FLAG = "\\Flagged";
inline constexpr const char* ANSWERED_FLAG = "\\Answered";
inline constexpr const char* FORWARDED_FLAG = "$Forwarded";  // the keyword other clients use (RFC 5550)

struct ImapOptions {
  Millis timeout = IMAP_TIMEOUT;  // connecting and every wait for the server
  // Where the proxy comes from; empty: the system proxy (resolve_proxy).
  std::function<std::optional<ProxySettings>()> proxy;
  // Dial this host and port instead of the configured ones; TLS still checks
  // the configured server name (like curl's --connect-to).
  std::optional<std::pair<std::string, int>> connect_to;
  FrameLimits limits;
  size_t max_untagged_bytes = 512u << 20;
  std::set<std::string> ignore_capabilities;
  std::string log_name = "imap";
};

// An authenticated session: implicit TLS to imap_server:imap_port through the
// proxy, XOAUTH2 with an access token or LOGIN with the password, and on
// NetEase servers the ID command (its failure is logged and ignored). The
// session logs out when it is destroyed.
std::unique_ptr<ImapSession> connect_imap(const MailConfig& cfg, const ImapOptions& options = {});

// Opens a session and lists folders. Never throws; the message is for users.
std::pair<bool, std::string> test_connection(const MailConfig& cfg, const ImapOptions& options = {});

// The same, with the fingerprint of a loopback server's untrusted certificate
// when that is why it failed (the user may then choose to trust it).
struct ConnectionTest {
  bool ok = false;
  std::string message;
  std::optional<std::string> certificate_sha256;
};
ConnectionTest test_connection_detail(const MailConfig& cfg, const ImapOptions& options = {});

// True for servers of NetEase's consumer mail (163, 126, yeah) or named "netease".
bool is_netease_server(std::string_view host);

struct Folder {
  std::string name;                // UTF-8
  std::string delim;               // hierarchy delimiter, empty when the server has none
  std::vector<std::string> flags;  // attributes as the server sent them
};

std::vector<Folder> list_folders(ImapSession& session);
// STATUS (UIDVALIDITY); nothing on any failure.
std::optional<long long> get_uidvalidity(ImapSession& session, const std::string& folder);
std::optional<std::string> find_trash_folder(ImapSession& session);
std::optional<std::string> find_sent_folder(ImapSession& session);
std::optional<std::string> find_drafts_folder(ImapSession& session);

// Fetches whole messages (BODY.PEEK[]) with UID and flags from the selected
// folder. A dense set (hi - lo + 1 <= 2 * count + 5) is fetched as one range,
// which also returns messages between that were not asked for; a sparse one
// UID by UID. Messages that come back without a UID are skipped.
std::vector<ParsedMessage> fetch_uids_parsed(ImapSession& session, const std::vector<long long>& uids);

struct RawMessage {
  std::string bytes;                      // as the server sent them
  std::optional<uint64_t> truncated_from;  // set when larger than a message may be: the size announced
};
// One message's raw source (BODY.PEEK[]: not marked read); nothing when the
// folder has no such UID.
std::optional<RawMessage> fetch_raw(ImapSession& session, const std::string& folder, long long uid);

// The To, Cc, In-Reply-To, References and List-Unsubscribe(-Post) of stored
// messages, read again from
// the server (BODY.PEEK: nothing is marked read), by UID; a UID the server no
// longer has is absent. Mail stored by an older version lacks the names of
// its recipients and the ids conversations are made from.
std::map<long long, ParsedMessage> fetch_address_headers(ImapSession& session, const std::string& folder,
                                                         const std::vector<long long>& uids);

struct NewMailOptions {
  size_t chunk_size = NEW_MAIL_CHUNK;
  size_t chunk_bytes = NEW_MAIL_CHUNK_BYTES;  // 0: chunks are cut by count only
  Millis pause = CHUNK_PAUSE;  // after each chunk is fetched, before it is handed over
  std::stop_token stop;        // ends the pause early and the sequence after the chunk
};

// New mail of a folder in ascending UID order, chunk by chunk. Refers to the
// session it was made from, which must outlive it.
class NewMailChunks {
 public:
  // The next chunk, or nothing at the end.
  std::optional<std::vector<ParsedMessage>> next();
  // UIDs above last_uid that the search found.
  const std::vector<long long>& uids() const { return uids_; }

 private:
  friend NewMailChunks iter_new_mail(ImapSession&, const std::string&, long long, NewMailOptions);
  NewMailChunks(ImapSession& s, long long last_uid, std::vector<long long> uids, NewMailOptions o)
      : session_(&s), last_uid_(last_uid), uids_(std::move(uids)), options_(std::move(o)) {}

  ImapSession* session_;
  long long last_uid_;
  std::vector<long long> uids_;
  NewMailOptions options_;
  size_t pos_ = 0;
};

// Selects the folder and searches UIDs above last_uid at once; the chunks are
// fetched as next() is called.
NewMailChunks iter_new_mail(ImapSession& session, const std::string& folder, long long last_uid,
                            NewMailOptions options = {});

struct FlagUids {
  std::set<long long> unread;
  std::set<long long> flagged;
  std::set<long long> answered;
  std::set<long long> forwarded;
};
// UID SEARCH UNSEEN, FLAGGED, ANSWERED and KEYWORD $Forwarded; nothing on any failure.
std::optional<FlagUids> search_flag_uids(ImapSession& session, const std::string& folder);

void set_flag(ImapSession& session, const std::string& folder, long long uid, const std::string& flag, bool value);

// MOVE (RFC 6851), or COPY + \Deleted + EXPUNGE where the server lacks it. The
// new UID from the UIDPLUS answer (RFC 4315), or nothing.
std::optional<long long> move_email(ImapSession& session, const std::string& folder, long long uid,
                                    const std::string& destination);

// Moves to Trash; in Trash already, or without one, deletes for good.
void trash_email(ImapSession& session, const std::string& folder, long long uid);
// Deletes for good (\Deleted, then UID EXPUNGE of this UID where UIDPLUS allows).
void delete_email(ImapSession& session, const std::string& folder, long long uid);

// APPENDs a message to `folder` with the given flags ("\Draft \Seen"); the
// new UID from the APPENDUID answer (RFC 4315), else found by its Message-ID
// (RFC 3501 §6.4.4 HEADER); nothing when neither tells.
std::optional<long long> append_message(ImapSession& session, const std::string& folder, const std::string& flags,
                                        const std::string& message, const std::string& message_id);

// Files a sent message in the Sent folder over a new session: best effort,
// failures are logged as warnings, never thrown.
void append_sent(const MailConfig& cfg, const std::string& message, const ImapOptions& options = {});

std::string reply_subject(std::string_view subject);
std::string forward_subject(std::string_view subject);

// The IMAP internal date of a moment in the computer's time zone:
// "18-Sep-2026 10:31:05 +0800".
std::string internal_date(std::chrono::system_clock::time_point t);

}  // namespace velmo::mail::imap
