// The sync engine against the real Dovecot: first sync window and forward
// chunks, flags changed by another client, UIDVALIDITY changes, interrupted
// syncs, login and connection failures with their notifications, hostile mail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "security/secret_store.hpp"
#include "support/tcp_relay.hpp"
#include "support/velmo_process.hpp"
#include "store/account_files.hpp"
#include "store/folder_cache.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_hooks.hpp"
#include "sync/sync_tuning.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "util/text.hpp"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// Builds messages from..to, both ends included. Loaded in order into an empty folder, message i
// gets UID i, which is why the tests can compare subject numbers with UIDs. Senders repeat over
// seven addresses, and an attachment is 2000 bytes of one letter.
std::vector<std::string> messages(const std::string& prefix, int from, int to, bool attachment = false) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    test::TestMail s;
    s.subject = prefix + " " + std::to_string(i);
    s.from = "Sender " + std::to_string(i % 7) + " <s" + std::to_string(i % 7) + "@example.com>";
    if (attachment) {
      s.attachment_name = "file-" + std::to_string(i) + ".bin";
      s.attachment_body = std::string(2000, static_cast<char>('a' + i % 26));
    }
    out.push_back(test::make_message(s));
  }
  return out;
}

// A query that yields no value becomes -1, which none of the expected counts equals, so a missing
// result shows up as a failed comparison.
long long count(const std::string& sql, std::initializer_list<db::Param> params = {}) {
  return db::get_conn().scalar(sql, params).value_or(-1);
}

// Without a row the result is a null Json; indexing it gives null again, which differs from the
// expected numbers instead of crashing the test.
Json sync_state(long long id, const std::string& folder) {
  auto row = db::get_conn().one("SELECT * FROM sync_state WHERE account_id = ? AND folder = ?", {id, folder});
  return row ? row->to_json() : Json();
}

// With the error code overload a directory that does not exist gives the end iterator, so the
// count is 0 instead of an exception.
size_t files_under(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Adds nothing to the base fixture; it gives these tests their own suite name. They fill mailboxes
// with load(), run the engine through sync_account() or start_sync(), and then read the result,
// the database and the attachment files. Hooks and the sync tuning let a test count, redirect or
// hold up the work.
class SyncEngine : public test::SyncServerTest {};

}  // namespace

TEST_F(SyncEngine, FirstSyncWindowThenNewMailInChunks) {
  std::string user = env().new_user("fwd");
  long long id = add_account(user);
  load(user, "INBOX", messages("inbox", 1, 100));
  load(user, "Small", messages("small", 1, 10));
  std::vector<std::vector<long long>> handed;
  std::atomic<int> senders{0};
  sync::new_mail_hooks().add([&](const sync::NewMail& m) {
    EXPECT_EQ(m.account_id, id);
    handed.push_back(m.email_ids);
  });
  // This hook counts senders across folders, while the new-mail hook above collects batches of
  // ids. The two are expected to fire for different sets of folders.
  sync::sender_seen_hooks().add([&](const sync::SenderSeen& s) {
    EXPECT_EQ(s.account_id, id);
    EXPECT_TRUE(s.sender_email.ends_with("@example.com"));
    ++senders;
  });

  // The first sync takes the newest 25 messages of a folder: UIDs 76 to 100 of the 100 in INBOX,
  // and all 10 in "Small".
  Json r = sync::sync_account(id, {"INBOX", "Small"});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["folders"][0]["new_count"], 25);
  // Despite its name the field holds the subject of the lowest UID in the batch, 76 here and 101
  // in the second sync.
  EXPECT_EQ(r["folders"][0]["latest_subject"], "inbox 76");
  EXPECT_EQ(r["folders"][1]["new_count"], 10);
  EXPECT_EQ(sync_state(id, "INBOX")["last_uid"], 100);
  EXPECT_EQ(sync_state(id, "INBOX")["backfill_uid"], 100);
  // UIDs 1 to 75 are still to be fetched, so the backfill is open for INBOX; "Small" fitted into
  // the window and has nothing left.
  EXPECT_EQ(sync_state(id, "INBOX")["backfill_done"], 0);
  EXPECT_EQ(sync_state(id, "Small")["backfill_done"], 1);
  EXPECT_EQ(count("SELECT MIN(uid) FROM emails WHERE folder = 'INBOX'"), 76);
  EXPECT_EQ(db::get_conn().one("SELECT subject FROM emails WHERE uid = 76 AND folder = 'INBOX'")->text("subject"),
            "inbox 76");
  // 25 + 10 = 35: senders are reported for both folders, unlike the new-mail batches.
  EXPECT_EQ(senders, 35);
  ASSERT_EQ(handed.size(), 1u);  // INBOX only
  EXPECT_EQ(handed[0], r["folders"][0]["new_email_ids"].get<std::vector<long long>>());

  auto note = db::get_conn().one("SELECT * FROM notifications WHERE type = 'new_mail'");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text("title"), user + "：25 封新邮件");
  EXPECT_EQ(note->text("body"), "inbox 76");
  // The notification refers to the first id of the batch, the same message whose subject is its
  // body.
  EXPECT_EQ(note->text("ref_id"), std::to_string(handed[0].front()));
  auto account = db::get_conn().one("SELECT status, status_detail, last_sync_at FROM accounts WHERE id = ?", {id});
  EXPECT_EQ(account->text("status"), "ok");
  EXPECT_TRUE(account->is_null("status_detail"));
  EXPECT_TRUE(account->text("last_sync_at").ends_with("+00:00"));

  // 60 new messages arrive in chunks of 25, 25 and 10; nothing older is fetched.
  load(user, "INBOX", messages("later", 101, 160));
  // No folder list is passed this time; INBOX is the first entry of the result.
  r = sync::sync_account(id);
  ASSERT_TRUE(r["ok"]) << r.dump();
  auto ids = r["folders"][0]["new_email_ids"].get<std::vector<long long>>();
  EXPECT_EQ(ids.size(), 60u);
  // The ids of the three chunks must come back as one ascending list.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(r["folders"][0]["latest_subject"], "later 101");
  EXPECT_EQ(sync_state(id, "INBOX")["last_uid"], 160);
  EXPECT_EQ(sync_state(id, "INBOX")["backfill_uid"], 100);  // the backfill's checkpoint is not the forward sync's
  // 25 + 60 = 85. Had the older mail been fetched as well, the count would be up to 160.
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX'"), 85);
  // The number in the title tells this notification from the one for the first 25 messages.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'new_mail' AND title = ?", {user + "：60 封新邮件"}), 1);
}

TEST_F(SyncEngine, FlagsChangedByAnotherClient) {
  std::string user = env().new_user("flags");
  long long id = add_account(user);
  // UIDs 1 and 2 start unread and UID 3 starts read, so the other client can both set and clear
  // \Seen below.
  load(user, "INBOX", messages("unread", 1, 2));
  load(user, "INBOX", messages("read", 3, 3), "S");
  ASSERT_TRUE(sync::sync_account(id)["ok"]);
  // Dereferences the row unchecked, so the UID must already be stored. The pair is read state
  // first, star second.
  auto flags = [&](long long uid) {
    auto r = db::get_conn().one("SELECT is_read, starred FROM emails WHERE uid = ?", {uid});
    return std::make_pair(r->integer("is_read"), r->integer("starred"));
  };
  EXPECT_EQ(flags(3), std::make_pair(1LL, 0LL));

  auto other = imap(user);
  other->select("INBOX");
  other->run(mail::imap::cmd_uid_store("1", "+FLAGS", "\\Seen"));
  other->run(mail::imap::cmd_uid_store("2", "+FLAGS", "\\Flagged"));
  other->run(mail::imap::cmd_uid_store("3", "-FLAGS", "\\Seen"));
  // Closes the other client's session before the sync. No mail has arrived since the first run, so
  // the changes can only come from comparing the flags of messages already stored.
  other.reset();
  ASSERT_TRUE(sync::sync_account(id)["ok"]);
  EXPECT_EQ(flags(1), std::make_pair(1LL, 0LL));
  EXPECT_EQ(flags(2), std::make_pair(0LL, 1LL));
  EXPECT_EQ(flags(3), std::make_pair(0LL, 0LL));
}

TEST_F(SyncEngine, UidValidityChangeStartsTheFolderAgain) {
  if (!can_write_mail_store()) GTEST_SKIP() << "doveadm needs access to the server's mail store (run as root)";
  std::string user = env().new_user("uidv");
  long long id = add_account(user);
  load(user, "INBOX", messages("m", 1, 30, true));
  ASSERT_TRUE(sync::sync_account(id)["ok"]);
  std::set<long long> before;
  for (const auto& r : db::get_conn().all("SELECT id FROM emails")) before.insert(r.integer("id"));
  // 30 messages were loaded, but the first window stores 25, with one attachment file per message.
  ASSERT_EQ(before.size(), 25u);
  EXPECT_EQ(files_under(store::account_dir(id)), 25u);

  // A new UIDVALIDITY means that the UIDs stored so far no longer identify messages, even though
  // the mail itself is unchanged.
  ASSERT_TRUE(doveadm({"mailbox", "update", "-u", user, "--uid-validity", "424242", "INBOX"}));
  Json r = sync::sync_account(id);
  ASSERT_TRUE(r["ok"]) << r.dump();
  // The folder is handled as on a first sync: a window of 25 again, not the 0 new messages the old
  // checkpoint would give.
  EXPECT_EQ(r["folders"][0]["new_count"], 25);
  // The replacement rows must have fresh ids. The attachment directories are named by id, so the
  // old ones have to disappear too, or the file count below would be 50.
  for (const auto& row : db::get_conn().all("SELECT id FROM emails")) EXPECT_FALSE(before.count(row.integer("id")));
  for (long long old : before) EXPECT_FALSE(std::filesystem::exists(store::attachments_dir(id, old)));
  EXPECT_EQ(files_under(store::account_dir(id)), 25u);
  EXPECT_EQ(sync_state(id, "INBOX")["uidvalidity"], 424242);
  // One notification from the first sync and one from the sync after the change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'new_mail'"), 2);
}

TEST_F(SyncEngine, InterruptedSyncResumesWithoutDuplicates) {
  std::string user = env().new_user("cut");
  long long id = add_account(user);
  test::TcpRelay relay("127.0.0.1", env().imaps_port());
  sync::SyncTuning tuning = sync::sync_tuning();
  int attempts = 0;
  // Runs once per connection attempt, which makes it both the attempt counter and the place to
  // route the connection through the relay.
  tuning.imap_options = [&](mail::imap::ImapOptions& o) {
    ++attempts;
    o.connect_to = std::make_pair(std::string("127.0.0.1"), relay.port());
  };
  sync::set_sync_tuning(tuning);
  std::atomic<int> senders{0};
  sync::sender_seen_hooks().add([&](const sync::SenderSeen&) { ++senders; });

  load(user, "INBOX", messages("first", 1, 5, true));
  ASSERT_TRUE(sync::sync_account(id)["ok"]);
  load(user, "INBOX", messages("next", 6, 125, true));
  // About 3 KB per message: the cut falls in the middle of the chunks.
  relay.cut_after(150000);
  // Forgets the attempt of the first sync, so that the count covers the interrupted run alone.
  attempts = 0;
  // 120 messages of about 3 KB make some 360 KB, so a cut at 150000 bytes comes near the fiftieth
  // message, after some chunks are stored and before the rest.
  Json r = sync::sync_account(id);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(relay.cuts(), 1);
  // The first attempt is cut and the second finishes the job within the same sync_account() call;
  // new_count covers both, not just what the second one fetched.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(r["folders"][0]["new_count"], 120);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails"), 125);
  // Equal totals and distinct UIDs show that the retry stored no message twice: 5 from the first
  // sync plus 120.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uid) FROM emails"), 125);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 125);
  EXPECT_EQ(files_under(store::account_dir(id)), 125u);
  EXPECT_EQ(senders, 125);
  EXPECT_EQ(sync_state(id, "INBOX")["last_uid"], 125);

  // Stored but not checkpointed (the process ended between the two): the rows
  // are found present; no second row, attachment or sender count.
  db::get_conn().run("UPDATE sync_state SET last_uid = 65 WHERE account_id = ?", {id});
  // With the checkpoint back at 65, UIDs 66 to 125 are gone through again. They count as 60 new
  // messages in the result although their rows exist.
  r = sync::sync_account(id);
  ASSERT_TRUE(r["ok"]);
  EXPECT_EQ(r["folders"][0]["new_count"], 60);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails"), 125);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 125);
  EXPECT_EQ(files_under(store::account_dir(id)), 125u);
  EXPECT_EQ(senders, 125);
}

TEST_F(SyncEngine, LoginRejectionNotifiesOnce) {
  std::string user = env().new_user("badpw");
  long long id = add_account(user, "wrong-password");
  const std::string detail = "IMAP 登录被拒绝，授权码可能已过期或被修改";
  Json r = sync::sync_account(id);
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["error"], detail);
  auto account = db::get_conn().one("SELECT status, status_detail FROM accounts WHERE id = ?", {id});
  EXPECT_EQ(account->text("status"), "auth_error");
  EXPECT_EQ(account->text("status_detail"), detail);

  // The second rejection comes from the background sync; it has to finish before the notifications
  // are counted.
  EXPECT_EQ(sync::start_sync(id), Json::parse(R"({"started": true})"));
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
  auto notes = db::get_conn().all("SELECT * FROM notifications WHERE type = 'account_error'");
  // Two failed runs, one notification: an account already in the error state is not reported
  // again.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text("title"), "授权码可能已过期：" + user);
  EXPECT_EQ(notes[0].text("body"), detail);
  EXPECT_EQ(notes[0].text("ref_id"), std::to_string(id));

  // The right password again: back to "ok", and the next rejection notifies anew.
  security::set_secret("account_pwd:" + std::to_string(id), "pw-" + user);
  // The successful sync is what clears the error status; storing the password alone is not checked
  // for that.
  EXPECT_TRUE(sync::sync_account(id)["ok"]);
  EXPECT_EQ(db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {id})->text("status"), "ok");
}

TEST_F(SyncEngine, UnreachableServerAfterThreeAttempts) {
  std::string user = env().new_user("down");
  long long id = add_account(user, {}, test::free_port());
  sync::SyncTuning tuning = sync::sync_tuning();
  int attempts = 0;
  tuning.imap_options = [&](mail::imap::ImapOptions&) { ++attempts; };
  sync::set_sync_tuning(tuning);
  Json r = sync::sync_account(id);
  EXPECT_FALSE(r["ok"]);
  // Checked before the second run below, which goes on counting in the same variable.
  EXPECT_EQ(attempts, 3);
  auto account = db::get_conn().one("SELECT status, status_detail FROM accounts WHERE id = ?", {id});
  EXPECT_EQ(account->text("status"), "connection_error");
  EXPECT_FALSE(account->text("status_detail").empty());
  // The limit is in characters, not bytes, so a detail with Chinese text may take more than 300
  // bytes.
  EXPECT_LE(text::utf8_length(account->text("status_detail")), 300u);
  sync::sync_account(id);
  auto notes = db::get_conn().all("SELECT title FROM notifications WHERE type = 'account_error'");
  // The second failing run leaves the single notification as it is.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text("title"), "邮箱连接异常：" + user);
}

// A folder the server will not open (the \Noselect parent of "Parent/Child",
// or a folder deleted by another client) fails alone: one attempt, the other
// folders synced, the account status and the notifications untouched.
TEST_F(SyncEngine, RefusedSelectFailsThatFolderOnly) {
  std::string user = env().new_user("noselect");
  load(user, "INBOX", messages("inbox", 1, 2));
  // Creating the child makes "Parent" exist as a container that cannot be opened.
  imap(user)->run(mail::imap::cmd_create("Parent/Child"));
  long long id = add_account(user);
  // Sets a known status, so that a change made by the failing folder would be visible.
  db::get_conn().run("UPDATE accounts SET status = 'ok', status_detail = NULL WHERE id = ?", {id});
  sync::SyncTuning tuning = sync::sync_tuning();
  int attempts = 0;
  tuning.imap_options = [&](mail::imap::ImapOptions&) { ++attempts; };
  sync::set_sync_tuning(tuning);

  Json alone = sync::sync_account(id, {"Parent"});
  EXPECT_FALSE(alone["ok"]);
  // A refused folder is not retried, in contrast to the three attempts for an unreachable server.
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(alone["folders"][0]["error"].is_string());

  attempts = 0;
  // The two refused folders come before INBOX, which shows that the run goes on after them, over
  // the same single connection attempt. Results keep the order of the request.
  Json mixed = sync::sync_account(id, {"Parent", "Gone", "INBOX"});
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(mixed["folders"][1]["error"].is_string());
  EXPECT_TRUE(mixed["folders"][2]["error"].is_null());
  EXPECT_EQ(mixed["folders"][2]["new_count"], 2);
  EXPECT_EQ(db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {id})->text("status"), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'account_error'"), 0);

  // The folder list tells the front end which folders are containers only.
  std::map<std::string, bool> selectable;
  for (const auto& f : store::refresh_cache(id)) selectable[f["name"]] = f["selectable"];
  EXPECT_FALSE(selectable.at("Parent"));
  EXPECT_TRUE(selectable.at("Parent/Child"));
  EXPECT_TRUE(selectable.at("INBOX"));
}

// A stop asked for while an attempt runs (the process ends, the account is
// changed or deleted) is no verdict on the account: whatever that attempt then
// fails with, the status stays as the run found it and nobody is notified.
TEST_F(SyncEngine, FailuresAfterAStopAreNoAccountErrors) {
  struct Case {
    const char* name;
    bool unreachable;  // else the password is wrong
    int stop_at;       // the attempt during which the stop comes
  } cases[] = {{"unreachable, stopped during the third attempt", true, 3},
               {"login rejected after the stop", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = env().new_user("stopped");
    long long id = c.unreachable ? add_account(user, {}, test::free_port()) : add_account(user, "wrong-password");
    // Starts from a clean "ok", so any verdict written by the stopped run would show in the status
    // or its detail.
    db::get_conn().run("UPDATE accounts SET status = 'ok', status_detail = NULL WHERE id = ?", {id});
    std::stop_source stop;
    int attempts = 0;
    sync::SyncTuning tuning = sync::sync_tuning();
    // Requests the stop from inside the chosen attempt, before its connection fails. In the first
    // case that is the third and last attempt, after which an unreachable server would otherwise
    // be recorded as an account error.
    tuning.imap_options = [&](mail::imap::ImapOptions&) {
      if (++attempts == c.stop_at) stop.request_stop();
    };
    sync::set_sync_tuning(tuning);

    Json r = sync::sync_account(id, {"INBOX"}, stop.get_token());
    EXPECT_EQ(attempts, c.stop_at);
    EXPECT_FALSE(r["ok"]);
    // The stop replaces the connection or login error in the result too.
    EXPECT_EQ(r["error"], "同步已停止");
    auto account = db::get_conn().one("SELECT status, status_detail FROM accounts WHERE id = ?", {id});
    EXPECT_EQ(account->text("status"), "ok");
    EXPECT_FALSE(account->opt_text("status_detail"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'account_error'"), 0);
  }
}

TEST_F(SyncEngine, OneSyncPerAccountAndCredentialsFirst) {
  std::string user = env().new_user("busy");
  long long id = add_account(user);
  load(user, "INBOX", messages("m", 1, 1));
  load(user, "Later", messages("later", 1, 2));
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Blocks the sync inside the hook until the test releases it, so that the account is certainly
  // still syncing when the second request arrives. The wait gives up the mutex, which lets the
  // test take it meanwhile.
  sync::new_mail_hooks().add([&](const sync::NewMail&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(sync::start_sync(id)["started"], true);
  {
    std::unique_lock lock(m);
    // The time limit turns a sync that never reaches the hook into a failed test instead of a
    // hanging one.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // A folder asked for meanwhile (opened by the user) is synced by the same
  // thread after the running sync, and counts as pending until then.
  EXPECT_EQ(sync::start_sync(id, {"Later"}), Json::parse(R"({"started": false, "reason": "syncing", "queued": true})"));
  EXPECT_TRUE(sync::sync_queued(id));
  {
    // The flag is set under the mutex, so the hook cannot miss the change between testing it and
    // going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
  EXPECT_FALSE(sync::sync_queued(id));
  // Both messages of the queued folder are stored although its own request was answered with
  // started = false.
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM emails WHERE account_id = ? AND folder = 'Later'", {id}), 2);

  // An empty password counts as no credentials, and the answer for an account that does not exist
  // is the same.
  security::set_secret("account_pwd:" + std::to_string(id), "");
  EXPECT_EQ(sync::start_sync(id), Json::parse(R"({"started": false, "reason": "no_credentials"})"));
  EXPECT_EQ(sync::start_sync(9999), Json::parse(R"({"started": false, "reason": "no_credentials"})"));
  // A handle that cannot be built inside the run only returns the error.
  Json r = sync::sync_account(id);
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["error"], "缺少密码凭证，请在 设置-账号 中重新保存授权码");
  // Unlike a rejected login, a missing password leaves the status from the last successful sync
  // alone.
  EXPECT_EQ(db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {id})->text("status"), "ok");
}

TEST_F(SyncEngine, HostileMailIsStoredSafely) {
  std::string user = env().new_user("hostile");
  long long id = add_account(user);
  // Builds a two-part message in which just the subject, date and attachment header vary, so the
  // odd values reach the parser as raw text.
  auto with = [](std::string subject, std::string date, std::string disposition) {
    return "From: x@example.com\r\nSubject: " + subject + "\r\nDate: " + date +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
           "body\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; " +
           disposition + "\r\n\r\nDATA\r\n--b--\r\n";
  };
  std::string long_name(600, 'n');
  // The file names contain parent directories, an encoded NUL and slash, 600 characters, or
  // nothing but dots. The dates lie at the end of year 9999, cannot be parsed, or are ordinary.
  load(user, "INBOX",
       {with("traversal", "Fri, 31 Dec 9999 23:59:59 +0800", "filename=\"../../etc/passwd\""),
        with("nul", "Fri, 31 Dec 9999 23:59:59 -1200", "filename*=UTF-8''a%00b%2F..%2Fc.txt"),
        with("long", "not a date at all", "filename=\"" + long_name + ".pdf\""),
        with("dots", "Thu, 17 Sep 2026 22:31:05 +0800", "filename=\"..\"")});
  Json r = sync::sync_account(id);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["folders"][0]["new_count"], 4);
  auto dates = db::get_conn().all("SELECT subject, date, date_sort FROM emails ORDER BY uid");
  ASSERT_EQ(dates.size(), 4u);
  EXPECT_EQ(dates[0].text("date"), "9999-12-31T23:59:59+08:00");
  // In UTC the first date is still 15:59:59 on the last day of 9999, while the second falls in
  // year 10000. Neither gets a sort date, though the first keeps its date text.
  EXPECT_TRUE(dates[0].is_null("date_sort"));
  EXPECT_TRUE(dates[1].is_null("date_sort"));
  EXPECT_TRUE(dates[2].is_null("date"));
  // The sort date is in UTC: 22:31:05 at +08:00 becomes 14:31:05.
  EXPECT_EQ(dates[3].text("date_sort"), "2026-09-17T14:31:05+00:00");

  auto root = std::filesystem::weakly_canonical(store::account_dir(id));
  auto atts = db::get_conn().all("SELECT filename, path FROM attachments");
  ASSERT_EQ(atts.size(), 4u);
  for (const auto& a : atts) {
    auto p = std::filesystem::weakly_canonical(a.text("path"));
    // Both paths are made canonical, so ".." parts are resolved before comparing. The file must
    // lie exactly three levels below the account directory; a name that climbed out or added a
    // level would give another ancestor.
    EXPECT_EQ(p.parent_path().parent_path().parent_path(), root) << a.text("path");
    EXPECT_TRUE(std::filesystem::is_regular_file(p)) << a.text("path");
    EXPECT_EQ(a.text("filename").find('/'), std::string::npos);
    EXPECT_EQ(a.text("filename").find('\0'), std::string::npos);
  }
  // One file per message: none overwrote another and no extra file was left behind.
  EXPECT_EQ(files_under(store::account_dir(id)), 4u);
  EXPECT_EQ(db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {id})->text("status"), "ok");
}
