// Acting on stored mail against the real Dovecot, through the e-mail routes of
// an in-process service: single actions change the server first and then the
// row; batch flag changes work per account; moves, trash and archiving run as
// "imap_batch" jobs, also across an unreachable account, on a server that
// does not report the new UIDs of moved mail (a relay strips COPYUID) and when
// a trash batch is cut short (a relay ends the session).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/imap/client.hpp"
#include "security/secret_store.hpp"
#include "support/imap_relay.hpp"
#include "support/mail_fixtures.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"
#include "support/velmo_process.hpp"
#include "db/settings.hpp"
#include "store/account_files.hpp"
#include "mailbox/imap_batch.hpp"
#include "jobs/jobs.hpp"

using namespace velmo;
using namespace velmo::mail;
using namespace std::chrono_literals;

namespace {

// What the batch observers were told, and the job row's progress at that moment.
struct Observed {
  std::string action;
  std::vector<long long> ids;
  std::string detail;
  double progress = 0;
};

class EmailActions : public test::MailServerTest {
 protected:
  void SetUp() override {
    test::MailServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::close_all_conns();
    dir_ = std::make_unique<test::TempDir>();
    ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
    db::run_migrations();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    mailbox::batch_done_hooks().add([log = observed_](const mailbox::BatchDone& done) {
      Observed o{done.action, {}, {}, 0};
      for (const auto& m : done.messages) o.ids.push_back(m.id);
      // Single actions report too, outside any job.
      if (auto job = db::get_conn().one("SELECT detail, progress FROM jobs ORDER BY id DESC LIMIT 1")) {
        o.detail = job->text("detail");
        o.progress = job->real("progress");
      }
      std::lock_guard lock(log->mutex);
      log->list.push_back(o);
    });
  }
  void TearDown() override {
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }

  // A new Dovecot user with an account row pointing at `port` (Dovecot itself
  // when 0); without `password` the account has no stored credentials.
  long long add_account(const std::string& user, int port = 0, bool password = true) {
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server, imap_port) VALUES(?, 'localhost', ?)",
          {user, port ? port : env().imaps_port()});
    long long id = c.last_insert_id();
    if (password) security::set_secret("account_pwd:" + std::to_string(id), "pw-" + user);
    return id;
  }
  std::unique_ptr<imap::ImapSession> open(const std::string& user) {
    imap::ImapOptions o;
    o.proxy = [] { return std::optional<ProxySettings>(); };
    return imap::connect_imap(env().config(user), o);
  }
  // Appends a message to the server folder and stores its row, as a sync
  // would; an empty `message_id` leaves the header out. The row id.
  long long deliver(long long account, imap::ImapSession& s, const std::string& folder,
                    const std::string& message_id = "auto", bool archived = false) {
    std::string mid = message_id == "auto" ? "<" + test::unique_token() + "@example.com>" : message_id;
    std::string raw = "From: Sender <sender@example.com>\r\nTo: rcpt@example.com\r\nSubject: s " + mid +
                      "\r\nDate: Thu, 17 Sep 2026 22:31:05 +0800\r\n" +
                      (mid.empty() ? std::string() : "Message-ID: " + mid + "\r\n") +
                      "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";
    long long uid = test::append_messages(s, folder, {raw}).front();
    return add_row(account, folder, uid, mid, archived);
  }
  long long add_row(long long account, const std::string& folder, long long uid, const std::string& mid = {},
                    bool archived = false) {
    auto& c = db::get_conn();
    c.run("INSERT INTO emails(account_id, folder, uid, message_id, subject, sender_email, archived_local) "
          "VALUES(?, ?, ?, ?, 's', 'sender@example.com', ?)",
          {account, folder, uid, mid, archived});
    return c.last_insert_id();
  }
  std::optional<db::Row> row(long long id) {
    return db::get_conn().one("SELECT folder, uid, is_read, starred, archived_local FROM emails WHERE id = ?", {id});
  }
  http::Response post(const std::string& path, const Json& body) {
    return test::send(*service_, "POST", path, dump_json(body));
  }
  http::Response act(long long id, const std::string& action, const std::string& folder = {}) {
    Json body = {{"action", action}};
    if (!folder.empty()) body["folder"] = folder;
    return post("/api/emails/" + std::to_string(id) + "/action", body);
  }
  // Submits a batch move and waits for its job to end.
  Json batch_job(const std::vector<long long>& ids, const std::string& action, const std::string& folder = {}) {
    Json body = {{"ids", ids}, {"action", action}};
    if (!folder.empty()) body["folder"] = folder;
    auto res = post("/api/emails/batch-action", body);
    EXPECT_EQ(res.status, 200) << res.body;
    Json answer = test::body_json(res);
    EXPECT_EQ(answer["ok"], true);
    return wait_job(answer.value("job_id", 0LL));
  }
  Json wait_job(long long id) {
    for (int i = 0; i < 600; ++i) {
      auto job = jobs::get_job(id);
      if (job && (*job)["status"] != "running") return *job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return Json();
  }
  static bool has(const std::vector<long long>& v, long long x) { return std::find(v.begin(), v.end(), x) != v.end(); }
  std::vector<Observed> observed() {
    std::lock_guard lock(observed_->mutex);
    return observed_->list;
  }

  struct Log {
    std::mutex mutex;
    std::vector<Observed> list;
  };
  std::shared_ptr<Log> observed_ = std::make_shared<Log>();
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<app::Service> service_;
};

}  // namespace

TEST_F(EmailActions, SingleActionsChangeTheServerThenTheRow) {
  std::string user = env().new_user("single");
  long long acc = add_account(user);
  auto s = open(user);
  test::create_folder(*s, "Projects");
  long long a = deliver(acc, *s, "INBOX");
  long long b = deliver(acc, *s, "INBOX");
  long long c = deliver(acc, *s, "INBOX");
  long long uid_a = row(a)->integer("uid");

  struct Step {
    std::string action;
    bool unread;
    bool flagged;
  } steps[] = {{"read", false, false}, {"star", false, true}, {"unstar", false, false}, {"unread", true, false}};
  for (const auto& step : steps) {
    ASSERT_EQ(act(a, step.action).status, 200) << step.action;
    auto flags = imap::search_flag_uids(*s, "INBOX");
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->unread.count(uid_a) == 1, step.unread) << step.action;
    EXPECT_EQ(flags->flagged.count(uid_a) == 1, step.flagged) << step.action;
    EXPECT_EQ(row(a)->integer("is_read"), step.unread ? 0 : 1) << step.action;
    EXPECT_EQ(row(a)->integer("starred"), step.flagged ? 1 : 0) << step.action;
  }

  ASSERT_EQ(act(b, "move", "Projects").status, 200);
  EXPECT_EQ(row(b)->text("folder"), "Projects");
  EXPECT_TRUE(has(test::all_uids(*s, "Projects"), row(b)->integer("uid")));

  ASSERT_EQ(act(c, "trash").status, 200);
  EXPECT_FALSE(row(c));
  EXPECT_EQ(test::all_uids(*s, "INBOX"), std::vector<long long>{uid_a});
  EXPECT_EQ(test::all_uids(*s, "Trash").size(), 1u);

  // The server refuses: 502 with its text, the row stays as it was.
  auto refused = act(a, "move", "No Such Folder");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(test::body_json(refused)["detail"].get<std::string>().rfind("服务器操作失败：", 0), 0u) << refused.body;
  EXPECT_EQ(row(a)->text("folder"), "INBOX");

  // An account without credentials answers its mail error; nothing changes.
  long long orphan = add_row(add_account(env().new_user("nopw"), 0, false), "INBOX", 1);
  auto missing = act(orphan, "read");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(row(orphan)->integer("is_read"), 0);
}

TEST_F(EmailActions, BatchFlagsCountWholeAccounts) {
  std::string user = env().new_user("flags");
  long long good = add_account(user);
  auto s = open(user);
  test::create_folder(*s, "Later");
  long long g1 = deliver(good, *s, "INBOX");
  long long g2 = deliver(good, *s, "INBOX");
  long long g3 = deliver(good, *s, "Later");
  long long broken = add_row(add_account(env().new_user("nopw"), 0, false), "INBOX", 7);

  auto res = post("/api/emails/batch-action", {{"ids", {g1, broken, g2, 99999, g3, g1}}, {"action", "read"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::body_json(res), Json::parse(R"({"ok": false, "updated": 3, "failed": 1})"));
  EXPECT_TRUE(imap::search_flag_uids(*s, "INBOX")->unread.empty());
  EXPECT_TRUE(imap::search_flag_uids(*s, "Later")->unread.empty());
  for (long long id : {g1, g2, g3}) EXPECT_EQ(row(id)->integer("is_read"), 1);
  EXPECT_EQ(row(broken)->integer("is_read"), 0);

  res = post("/api/emails/batch-action", {{"ids", {g3, g1}}, {"action", "star"}});
  EXPECT_EQ(test::body_json(res), Json::parse(R"({"ok": true, "updated": 2, "failed": 0})"));
  EXPECT_EQ(imap::search_flag_uids(*s, "Later")->flagged.size(), 1u);
  EXPECT_EQ(row(g2)->integer("starred"), 0);
}

TEST_F(EmailActions, MoveAndTrashJobs) {
  std::string user = env().new_user("jobs");
  long long acc = add_account(user);
  auto s = open(user);
  test::create_folder(*s, "Projects");
  long long m1 = deliver(acc, *s, "INBOX");
  long long m2 = deliver(acc, *s, "INBOX");
  long long t1 = deliver(acc, *s, "INBOX");
  long long t2 = deliver(acc, *s, "Projects");

  auto files = store::attachments_dir(acc, t1);
  test::write_text(files / "0_note.txt", "attached");

  Json job = batch_job({m1, 424242, m2}, "move", "Projects");
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["result"], Json::parse(R"({"updated": 2, "failed": 0})"));  // the missing id counts nowhere
  EXPECT_EQ(job["stage"], "move");
  EXPECT_EQ(job["detail"], "账号 1/1");
  EXPECT_EQ(job["progress"], 1.0);
  auto projects = test::all_uids(*s, "Projects");
  for (long long id : {m1, m2}) {
    EXPECT_EQ(row(id)->text("folder"), "Projects");
    EXPECT_TRUE(has(projects, row(id)->integer("uid")));
  }

  job = batch_job({t1, t2}, "trash");
  EXPECT_EQ(job["result"], Json::parse(R"({"updated": 2, "failed": 0})"));
  EXPECT_FALSE(row(t1));
  EXPECT_FALSE(row(t2));
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_EQ(test::all_uids(*s, "Trash").size(), 2u);
  ASSERT_EQ(observed().size(), 1u);  // trash is observed, the move before it is not
  EXPECT_EQ(observed()[0].action, "trash");
  EXPECT_EQ(observed()[0].ids, (std::vector<long long>{t1, t2}));
}

// A trash batch that fails midway: the messages the server already took are
// gone locally too (their rows, as their mail, no longer exist) and count as
// done; the others stay on the server and locally and count as failed.
TEST_F(EmailActions, TrashJobCutShortDropsOnlyWhatTheServerTook) {
  struct Case {
    const char* name;
    bool cut_connection;  // else the third message's folder no longer exists on the server
  } cases[] = {{"the server refuses the third message's folder", false},
               {"the connection is cut after the second move", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::ImapRelay> relay;
    if (c.cut_connection) {
      relay = std::make_unique<test::ImapRelay>(env(), test::ImapRelay::unchanged, test::ImapRelay::after_copies(2));
    }
    std::string user = env().new_user("trashcut");
    long long acc = add_account(user, relay ? relay->port() : 0);
    auto s = open(user);
    std::vector<long long> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(deliver(acc, *s, "INBOX"));
    if (!c.cut_connection) db::get_conn().run("UPDATE emails SET folder = 'Gone' WHERE id = ?", {ids[2]});
    size_t observed_before = observed().size();

    Json job = batch_job(ids, "trash");
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["result"], Json::parse(R"({"updated": 2, "failed": 2})"));
    EXPECT_FALSE(row(ids[0]));
    EXPECT_FALSE(row(ids[1]));
    EXPECT_TRUE(row(ids[2]));
    EXPECT_TRUE(row(ids[3]));
    EXPECT_EQ(test::all_uids(*s, "Trash").size(), 2u);
    EXPECT_EQ(test::all_uids(*s, "INBOX").size(), 2u);
    EXPECT_TRUE(has(test::all_uids(*s, "INBOX"), row(ids[3])->integer("uid")));
    ASSERT_EQ(observed().size(), observed_before + 1);
    EXPECT_EQ(observed().back().ids, (std::vector<long long>{ids[0], ids[1]}));
  }
}

TEST_F(EmailActions, ArchiveJobAcrossAccountsWithOneUnreachable) {
  long long down = add_account(env().new_user("down"), test::free_port());
  long long d1 = add_row(down, "INBOX", 1, "<d1@example.com>", true);
  std::string user = env().new_user("arch");
  long long good = add_account(user);
  auto s = open(user);
  long long g1 = deliver(good, *s, "INBOX");
  long long g2 = deliver(good, *s, "INBOX", "auto", true);
  // Already in the archive folder: only the mark is cleared. Its UID does not
  // exist, so a server command for it would drop the row.
  long long g3 = add_row(good, "Archive", 999999, "<g3@example.com>", true);

  Json job = batch_job({d1, g1, g2, g3}, "archive");
  EXPECT_EQ(job["result"], Json::parse(R"({"updated": 3, "failed": 1})"));
  EXPECT_EQ(job["detail"], "账号 2/2");
  EXPECT_EQ(job["progress"], 1.0);
  // The server's announced archive folder (\Archive) is the account's.
  auto archived = test::all_uids(*s, "Archive");
  EXPECT_EQ(archived.size(), 2u);
  for (long long id : {g1, g2}) {
    EXPECT_EQ(row(id)->text("folder"), "Archive");
    EXPECT_EQ(row(id)->integer("archived_local"), 0);
    EXPECT_TRUE(has(archived, row(id)->integer("uid")));
  }
  EXPECT_EQ(row(g3)->integer("uid"), 999999);
  EXPECT_EQ(row(g3)->integer("archived_local"), 0);
  EXPECT_EQ(row(d1)->text("folder"), "INBOX");
  EXPECT_EQ(row(d1)->integer("archived_local"), 1);
  // The good account's group came second: reported when the first was done.
  ASSERT_EQ(observed().size(), 1u);
  EXPECT_EQ(observed()[0].action, "archive");
  EXPECT_EQ(observed()[0].ids, (std::vector<long long>{g1, g2, g3}));
  EXPECT_EQ(observed()[0].detail, "账号 1/2");
  EXPECT_EQ(observed()[0].progress, 0.5);
}

TEST_F(EmailActions, ArchiveMigrationMovesPendingMail) {
  std::string user = env().new_user("migrate");
  long long acc = add_account(user);
  auto s = open(user);
  long long pending = deliver(acc, *s, "INBOX", "auto", true);
  long long unmarked = deliver(acc, *s, "INBOX");
  db::set_setting("archive_migrate_done", 0);

  auto res = post("/api/emails/archived_migrate", Json::object());
  Json answer = test::body_json(res);
  EXPECT_EQ(answer["migrating"], 1);
  ASSERT_TRUE(answer["job_id"].is_number()) << res.body;
  EXPECT_EQ(wait_job(answer["job_id"])["result"], Json::parse(R"({"updated": 1, "failed": 0})"));
  EXPECT_EQ(row(pending)->text("folder"), "Archive");
  EXPECT_EQ(row(pending)->integer("archived_local"), 0);
  EXPECT_EQ(row(unmarked)->text("folder"), "INBOX");
  EXPECT_EQ(test::body_json(test::get(*service_, "/api/emails/archived_pending")),
            Json::parse(R"({"count": 0, "done": true})"));
}

TEST_F(EmailActions, SingleArchiveAndUnarchive) {
  std::string user = env().new_user("one");
  long long acc = add_account(user);
  db::get_conn().run("UPDATE accounts SET archive_folder = '归档 2026' WHERE id = ?", {acc});
  auto s = open(user);
  long long m = deliver(acc, *s, "INBOX", "auto", true);

  ASSERT_EQ(act(m, "archive").status, 200);
  EXPECT_EQ(row(m)->text("folder"), "归档 2026");
  EXPECT_EQ(row(m)->integer("archived_local"), 0);
  EXPECT_TRUE(has(test::all_uids(*s, "归档 2026"), row(m)->integer("uid")));
  ASSERT_EQ(act(m, "archive").status, 200);  // already there
  EXPECT_EQ(test::all_uids(*s, "归档 2026").size(), 1u);

  ASSERT_EQ(act(m, "unarchive").status, 200);
  EXPECT_EQ(row(m)->text("folder"), "INBOX");
  EXPECT_TRUE(has(test::all_uids(*s, "INBOX"), row(m)->integer("uid")));
  // Both archives were tidying by hand and are observed; the unarchive is not.
  ASSERT_EQ(observed().size(), 2u);
  for (const auto& o : observed()) {
    EXPECT_EQ(o.action, "archive");
    EXPECT_EQ(o.ids, std::vector<long long>{m});
  }

  // No connection at all: 502 with the archive wording.
  long long far = add_row(add_account(env().new_user("far"), test::free_port()), "INBOX", 3);
  auto res = act(far, "archive");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(test::body_json(res)["detail"].get<std::string>().rfind("归档操作失败：", 0), 0u) << res.body;
}

// A group that fails midway still rebuilds the rows it dropped for moves the
// server took without saying where the messages went.
TEST_F(EmailActions, MovesCutShortStillRebuildWhatWasDropped) {
  for (bool cut_connection : {false, true}) {
    SCOPED_TRACE(cut_connection ? "the connection is cut after the second move"
                                : "the server refuses the third message's folder");
    test::ImapRelay relay(env(), test::ImapRelay::strip_copyuid,
                          cut_connection ? test::ImapRelay::after_copies(2) : test::ImapRelay::CutAfter());
    std::string user = env().new_user("movecut");
    long long acc = add_account(user, relay.port());
    auto s = open(user);
    test::create_folder(*s, "Projects");
    std::vector<long long> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(deliver(acc, *s, "INBOX"));
    if (!cut_connection) db::get_conn().run("UPDATE emails SET folder = 'Gone' WHERE id = ?", {ids[2]});

    Json job = batch_job(ids, "move", "Projects");
    EXPECT_EQ(job["result"]["updated"], 2);
    EXPECT_EQ(job["result"]["failed"], 2);
    Json rebuilt = job["result"]["rebuilt"];
    ASSERT_EQ(rebuilt.size(), 2u) << job.dump();
    for (long long old : {ids[0], ids[1]}) {
      EXPECT_FALSE(row(old));
      ASSERT_TRUE(rebuilt[std::to_string(old)].is_number()) << job.dump();
      EXPECT_EQ(row(rebuilt[std::to_string(old)].get<long long>())->text("folder"), "Projects");
    }
    EXPECT_TRUE(row(ids[3]));
  }
}

TEST_F(EmailActions, MovesWithoutNewUidsAreRebuiltBySync) {
  test::ImapRelay relay(env(), test::ImapRelay::strip_copyuid);
  std::string user = env().new_user("nocopyuid");
  long long acc = add_account(user, relay.port());
  auto s = open(user);
  test::create_folder(*s, "Projects");
  long long m1 = deliver(acc, *s, "INBOX");
  long long m2 = deliver(acc, *s, "INBOX");
  long long bare = deliver(acc, *s, "INBOX", "");
  std::string mid1 = db::get_conn().one("SELECT message_id FROM emails WHERE id = ?", {m1})->text("message_id");

  Json job = batch_job({m1, m2, bare}, "move", "Projects");
  EXPECT_EQ(job["result"]["updated"], 3);
  Json rebuilt = job["result"]["rebuilt"];
  ASSERT_EQ(rebuilt.size(), 3u) << job.dump();
  EXPECT_TRUE(rebuilt[std::to_string(bare)].is_null());
  for (long long old : {m1, m2}) {
    EXPECT_FALSE(row(old));
    ASSERT_TRUE(rebuilt[std::to_string(old)].is_number()) << job.dump();
    long long now = rebuilt[std::to_string(old)];
    EXPECT_EQ(row(now)->text("folder"), "Projects");
  }
  auto again = db::get_conn().one("SELECT message_id FROM emails WHERE id = ?", {rebuilt[std::to_string(m1)].get<long long>()});
  EXPECT_EQ(again->text("message_id"), mid1);
  EXPECT_GE(relay.connections(), 1);

  // A single move without a new UID deletes the row; the folder's next sync
  // brings the message back.
  long long m3 = deliver(acc, *s, "INBOX");
  ASSERT_EQ(act(m3, "move", "Projects").status, 200);
  EXPECT_FALSE(row(m3));
  EXPECT_EQ(test::all_uids(*s, "Projects").size(), 4u);
}
