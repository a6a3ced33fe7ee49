// The history backfill against the real Dovecot: a 3,000-message INBOX in
// cycles, folders the server will not select beside ones it will, and a stop
// in the middle of a folder; senders of older mail collected into contacts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <thread>

#include "app/service.hpp"
#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "sync/backfill.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_tuning.hpp"
#include "integration/sync/sync_fixture.hpp"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) out.push_back(test::make_message({.subject = prefix + " " + std::to_string(i)}));
  return out;
}

long long count(const std::string& sql, std::initializer_list<db::Param> params = {}) {
  return db::get_conn().scalar(sql, params).value_or(-1);
}

Json state(long long id, const std::string& folder) {
  auto row = db::get_conn().one("SELECT last_uid, backfill_uid, backfill_done FROM sync_state "
                                "WHERE account_id = ? AND folder = ?",
                                {id, folder});
  return row ? row->to_json() : Json();
}

class Backfill : public test::SyncServerTest {};

}  // namespace

TEST_F(Backfill, LargeInboxInCycles) {
  std::string user = env().new_user("history");
  long long id = add_account(user);
  load(user, "INBOX", numbered("m", 3000));

  auto session = mail::open_imap(mail::load_account(id));
  sync::FolderSyncResult first;
  sync::sync_folder(*session, id, "INBOX", first);
  EXPECT_EQ(first.new_count, 25);
  EXPECT_EQ(state(id, "INBOX"), Json::parse(R"({"last_uid": 3000, "backfill_uid": 3000, "backfill_done": 0})"));
  EXPECT_EQ(count("SELECT MIN(uid) FROM emails"), 2976);

  // First cycle: 2,999 down to 1,000 (the 24 already stored are found present).
  sync::BackfillState bs;
  EXPECT_TRUE(sync::backfill_cycle(*session, id, bs));
  EXPECT_EQ(state(id, "INBOX"), Json::parse(R"({"last_uid": 3000, "backfill_uid": 1000, "backfill_done": 0})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX'"), 2001);
  // The server's other folders were enumerated and found empty.
  for (const char* f : {"Drafts", "Sent", "Trash", "Junk", "Archive"}) EXPECT_EQ(state(id, f)["backfill_done"], 1) << f;

  // Second cycle: the rest, and INBOX is complete.
  EXPECT_FALSE(sync::backfill_cycle(*session, id, bs));
  EXPECT_EQ(state(id, "INBOX")["backfill_done"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX'"), 3000);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uid) FROM emails"), 3000);
  EXPECT_EQ(db::get_conn().one("SELECT subject FROM emails WHERE uid = 1")->text("subject"), "m 1");
  // History raises no notification and hands nothing on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
  sync::maybe_start_backfill(id);
  EXPECT_FALSE(sync::backfill_running(id));
}

TEST_F(Backfill, FoldersTheServerWillNotSelectDoNotHoldBackTheOthers) {
  std::string user = env().new_user("noselect");
  long long id = add_account(user);
  load(user, "INBOX", numbered("in", 40));
  // Creating Parent/Child leaves Parent listed as \Noselect (a container only).
  load(user, "Parent/Child", numbered("child", 30));
  load(user, "Zeta", numbered("zeta", 30));
  load(user, "All Mail", numbered("all", 10));
  std::filesystem::path locked;
  if (can_write_mail_store()) {
    // Listed like any folder, but SELECT fails on the server.
    load(user, "Locked", numbered("locked", 5));
    locked = maildir(user, "Locked");
    ::chmod(locked.c_str(), 0);
  }

  sync::SyncTuning tuning = sync::sync_tuning();
  tuning.start_backfill = true;
  sync::set_sync_tuning(tuning);
  EXPECT_EQ(sync::start_sync(id)["started"], true);
  ASSERT_TRUE(sync::wait_syncs_idle(60s));
  ASSERT_TRUE(sync::wait_backfills_idle(120s));
  if (!locked.empty()) ::chmod(locked.c_str(), 0700);

  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX'"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'Parent/Child'"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'Zeta'"), 30);
  for (const char* f : {"INBOX", "Parent/Child", "Zeta"}) EXPECT_EQ(state(id, f)["backfill_done"], 1) << f;
  EXPECT_EQ(state(id, "Parent"), Json());          // cannot hold mail: no row
  EXPECT_EQ(state(id, "All Mail"), Json());        // duplicates INBOX: no row
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name IN ('Parent', 'All Mail')"), 2);
  if (!locked.empty()) {
    EXPECT_EQ(state(id, "Locked")["backfill_done"], 0);  // left for the next start
  }
  // One notification for the new INBOX mail of the sync; none from the history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'new_mail'"), 1);
  EXPECT_EQ(db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {id})->text("status"), "ok");
}

// Stopped between two pages (the process ends, the account changes): the
// checkpoint is the last page stored, and the status its pages set to
// "syncing" goes back to what it was, with no error and no notification.
TEST_F(Backfill, StopBetweenPagesLeavesTheStatusAsItWas) {
  std::string user = env().new_user("stopfill");
  long long id = add_account(user);
  load(user, "INBOX", numbered("m", 100));
  {
    auto session = mail::open_imap(mail::load_account(id));
    sync::FolderSyncResult first;
    sync::sync_folder(*session, id, "INBOX", first);
  }
  db::get_conn().run("UPDATE accounts SET status = 'ok', status_detail = NULL WHERE id = ?", {id});
  sync::SyncTuning tuning = sync::sync_tuning();
  tuning.backfill_page_pause = 10min;  // the stop comes during this wait
  sync::set_sync_tuning(tuning);

  std::stop_source stop;
  std::thread thread([&] {
    sync::run_backfill(id, stop.get_token());
    db::close_thread_conn();
  });
  bool paging = false;
  for (int i = 0; i < 1200 && !paging; ++i) {
    auto detail = db::get_conn().one("SELECT status_detail FROM accounts WHERE id = ?", {id})->opt_text("status_detail");
    paging = detail && detail->rfind("回补 INBOX", 0) == 0;
    if (!paging) std::this_thread::sleep_for(50ms);
  }
  stop.request_stop();
  thread.join();
  ASSERT_TRUE(paging);

  auto account = db::get_conn().one("SELECT status, status_detail FROM accounts WHERE id = ?", {id});
  EXPECT_EQ(account->text("status"), "ok");
  EXPECT_FALSE(account->opt_text("status_detail"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
  // UIDs 99 to 75 were the first page: the next start goes on below 75.
  EXPECT_EQ(state(id, "INBOX"), Json::parse(R"({"last_uid": 100, "backfill_uid": 75, "backfill_done": 0})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX'"), 26);  // 76 to 100, then 75
}

// Mail that only the history backfill fetches names correspondents too; the
// same rules as for new mail keep machine senders, list mail and the user's
// own address out.
TEST_F(Backfill, OlderMailNamesContactsToo) {
  app::Service service(app::ServiceOptions{{}, [] {}});  // registers the collection
  const std::string user = env().new_user("older");
  const long long id = add_account(user);
  std::vector<std::string> messages;
  for (const std::string& from :
       {std::string("Old Friend <friend@old.example>"), std::string("Notices <noreply@old.example>"),
        std::string("Mail Delivery <MAILER-DAEMON@old.example>"), std::string("Tagged <no-reply+x@old.example>"),
        "Me <" + user + ">", std::string("News <news@lists.example>\r\nList-Id: <news.lists.example>")}) {
    messages.push_back(test::make_message({.subject = "old", .from = from}));
  }
  for (int i = 0; i < 25; ++i) messages.push_back(test::make_message({.subject = "new", .from = "Recent <recent@new.example>"}));
  load(user, "INBOX", messages);

  auto session = mail::open_imap(mail::load_account(id));
  sync::FolderSyncResult first;
  sync::sync_folder(*session, id, "INBOX", first);
  ASSERT_EQ(first.new_count, 25);
  EXPECT_TRUE(contacts::contact_rows("friend@old.example").empty());  // not fetched yet
  sync::BackfillState bs;
  sync::backfill_cycle(*session, id, bs);
  ASSERT_EQ(count("SELECT COUNT(*) FROM emails"), 31);

  EXPECT_EQ(contacts::contact_rows("recent@new.example").at(0).use_count, 25);
  ASSERT_EQ(contacts::contact_rows("friend@old.example").size(), 1u);
  EXPECT_EQ(contacts::contact_rows("friend@old.example")[0].name, "Old Friend");
  for (const std::string& left_out : {std::string("noreply@old.example"), std::string("mailer-daemon@old.example"),
                                     std::string("no-reply+x@old.example"), user, std::string("news@lists.example")}) {
    EXPECT_TRUE(contacts::contact_rows(left_out).empty()) << left_out;
  }
}
