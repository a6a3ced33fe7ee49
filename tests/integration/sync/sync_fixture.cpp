/*
 * Gives each sync test its own data directory and puts accounts and mail on the test server. SetUp
 * closes the database connections, points VELMO_DATA_DIR at a new directory and migrates it;
 * TearDown undoes this after the workers have stopped. Accounts are rows with a stored password,
 * while mail reaches the server by one of two routes in load(), depending on whether the process
 * runs as root. Tuning, hooks, connections and the environment variable belong to the whole
 * process, so the order of calls in SetUp and TearDown matters.
 */
#include "integration/sync/sync_fixture.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/imap/client.hpp"
#include "security/secret_store.hpp"
#include "support/mail_fixtures.hpp"
#include "sync/backfill.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_hooks.hpp"
#include "sync/sync_tuning.hpp"
#include "util/process.hpp"

namespace velmo::test {
namespace {

// Three bytes become four characters, and a rest of one or two bytes is padded with '='. "hello"
// gives "aGVs" from the loop and "bG8=" from the last branch. The output is one long line without
// breaks.
std::string _base64(const std::string& in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
  }
  return out;
}

// Without a "vmail" user nothing changes, and failed calls are ignored. lchown changes a symbolic
// link itself and not its target.
void _chown_tree(const std::filesystem::path& root) {
  passwd* pw = ::getpwnam("vmail");
  if (!pw) return;
  auto own = [&](const std::filesystem::path& p) { (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid); };
  own(root);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) own(e.path());
}

}  // namespace

std::string make_message(const TestMail& s) {
  std::string head = "From: " + s.from + "\r\nTo: rcpt@example.com\r\nSubject: " + s.subject + "\r\nDate: " + s.date +
                     "\r\nMessage-ID: <" + unique_token() + "@example.com>\r\nMIME-Version: 1.0\r\n";
  // The name alone decides: attachment_body is ignored while attachment_name is empty. In the
  // multipart form the boundary is fixed, so a body must not contain a line starting with "--b1".
  if (s.attachment_name.empty()) {
    return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + s.body + "\r\n";
  }
  return head +
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         s.body + "\r\n--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
         s.attachment_name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + _base64(s.attachment_body) +
         "\r\n--b1--\r\n";
}

void SyncServerTest::SetUp() {
  MailServerTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked here. GoogleTest still calls TearDown afterwards, when dir_ may be null.
  if (IsSkipped() || HasFatalFailure()) return;
  db::close_all_conns();
  dir_ = std::make_unique<TempDir>();
  ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
  db::run_migrations();
  sync::SyncTuning t;
  t.retry_waits = {sync::Millis(0), sync::Millis(0)};
  t.start_backfill = false;
  t.start_idle_watcher = false;  // a test that wants push turns it on and stops the watchers
  t.chunk_pause = t.backfill_page_pause = t.backfill_folder_pause = t.backfill_idle_wait = sync::Millis(0);
  sync::set_sync_tuning(t);
}

void SyncServerTest::TearDown() {
  // Workers stop first, while their database and directory still exist. EXPECT instead of ASSERT
  // lets the remaining cleanup run after a timeout.
  EXPECT_TRUE(sync::stop_all_syncs(std::chrono::seconds(60)));
  EXPECT_TRUE(sync::stop_all_backfills(std::chrono::seconds(60)));
  sync::set_sync_tuning({});
  sync::reset_sync_hooks();
  db::close_all_conns();
  ::unsetenv("VELMO_DATA_DIR");
  dir_.reset();
}

long long SyncServerTest::add_account(const std::string& user, const std::string& password, int port) {
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(email, imap_server, imap_port, smtp_server, smtp_port) VALUES(?, 'localhost', ?, "
        "'localhost', 465)",
        {user, port ? port : env().imaps_port()});
  long long id = c.last_insert_id();
  // The secret's key holds the row id, so the insert comes first: row 7 is stored under
  // "account_pwd:7". An empty password for user "amy" becomes "pw-amy".
  security::set_secret("account_pwd:" + std::to_string(id), password.empty() ? "pw-" + user : password);
  return id;
}

std::unique_ptr<mail::imap::ImapSession> SyncServerTest::imap(const std::string& user) {
  mail::imap::ImapOptions o;
  // Returning no proxy settings makes this session independent of any proxy the program has
  // configured.
  o.proxy = [] { return std::optional<mail::ProxySettings>(); };
  return mail::imap::connect_imap(env().config(user), o);
}

bool SyncServerTest::can_write_mail_store() { return ::geteuid() == 0; }

// INBOX is the Maildir itself, and other folders are dotted directories beside its cur and new:
// "Work/2026" becomes ".Work.2026". The name is not encoded in any way.
std::filesystem::path SyncServerTest::maildir(const std::string& user, const std::string& folder) const {
  auto root = env().dir() / "dovecot" / "mail" / user / "Maildir";
  if (folder == "INBOX") return root;
  std::string sub = "." + folder;
  for (char& ch : sub) {
    if (ch == '/') ch = '.';
  }
  return root / sub;
}

void SyncServerTest::load(const std::string& user, const std::string& folder, const std::vector<std::string>& messages,
                          const std::string& flags) {
  if (!can_write_mail_store()) {
    auto session = imap(user);
    std::string imap_flags;
    // Only S and F are translated here, so "SF" becomes "\Seen \Flagged" and other letters are
    // dropped. The Maildir route puts the letters into the file name unchanged.
    if (flags.find('S') != std::string::npos) imap_flags += "\\Seen";
    if (flags.find('F') != std::string::npos) imap_flags += imap_flags.empty() ? "\\Flagged" : " \\Flagged";
    if (folder != "INBOX") session->execute(mail::imap::cmd_create(folder));
    for (const auto& m : messages) session->run(mail::imap::cmd_append(folder, imap_flags, "", m));
    return;
  }
  // Dovecot numbers new Maildir files in the order of their names, which start
  // with the delivery time: later files get higher UIDs.
  static std::atomic<long long> seq{0};
  auto dir = maildir(user, folder);
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(dir / sub);
  if (folder != "INBOX") std::ofstream(dir / "maildirfolder").flush();
  for (const auto& m : messages) {
    // The counter is shared by all calls in the process, so a later load() continues the numbering
    // and never reuses a name. With n = 5, a 1200-byte message and flags "S", the name is
    // 1700000005.M5P, the process id, then ".velmo,S=1200:2,S".
    long long n = seq++;
    std::string name = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P" + std::to_string(::getpid()) +
                       ".velmo,S=" + std::to_string(m.size()) + ":2," + flags;
    std::ofstream(dir / "cur" / name, std::ios::binary) << m;
  }
  // The whole tree of the user is handed over, because create_directories may have made the parent
  // directories as root too.
  _chown_tree(env().dir() / "dovecot" / "mail" / user);
}

bool SyncServerTest::doveadm(const std::vector<std::string>& args) {
  if (!can_write_mail_store()) return false;
  std::vector<std::string> argv = {"doveadm", "-c", (env().dir() / "dovecot" / "etc" / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run_capture(argv, std::chrono::seconds(30)).has_value();
}

}  // namespace velmo::test
