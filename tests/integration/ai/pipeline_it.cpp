// New mail through the pipeline against the real Dovecot and the scripted
// model: the sync hands new INBOX mail over; sender lists, classification in
// batches, archiving on the server, reply drafts and their notifications; a
// model that breaks or stalls mid-run loses nothing and the catch-up job
// finishes the work, and one that trickles forever is cut off; manual
// clean-ups of one sender lead to one proposal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <regex>

#include "ai/pipeline.hpp"
#include "ai/profiles.hpp"
#include "ai/proposals.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "jobs/jobs.hpp"
#include "mail/imap/client.hpp"
#include "mailbox/archive_migration.hpp"
#include "mailbox/email_actions.hpp"
#include "mailbox/imap_batch.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "store/folder_cache.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_hooks.hpp"

using namespace velmo;
using namespace velmo::test;
using namespace std::chrono_literals;

namespace {

// The entries of a classification request: (id, subject) in the order sent.
std::vector<std::pair<long long, std::string>> _entries(const LlmRequest& r) {
  std::vector<std::pair<long long, std::string>> out;
  std::string user = r.json["messages"][1]["content"];
  static const std::regex entry(R"(--- id=(\d+) ---\n发件人: [^\n]*\n主题: ([^\n]*))");
  for (auto it = std::sregex_iterator(user.begin(), user.end(), entry); it != std::sregex_iterator(); ++it) {
    out.emplace_back(std::stoll((*it)[1]), (*it)[2]);
  }
  return out;
}

bool _is_classify(const LlmRequest& r) {
  return r.json.is_object() && r.json["messages"][0]["content"].get<std::string>().starts_with("你是邮件分类助手");
}

// A model that judges by subject: "PROMO" is marketing, "REPLY" a question
// that wants an answer, anything else a notification. Replies are one line.
LlmReply _judge(const LlmRequest& r) {
  if (!_is_classify(r)) return LlmReply::text("好的，已收到，稍后回复。");
  Json out = Json::array();
  for (const auto& [id, subject] : _entries(r)) {
    bool promo = subject.find("PROMO") != std::string::npos;
    bool reply = subject.find("REPLY") != std::string::npos;
    out.push_back({{"id", id},
                   {"category", promo ? "promo" : reply ? "work" : "notification"},
                   {"importance", reply ? "high" : "low"},
                   {"needs_reply", reply},
                   {"reason", "测试"}});
  }
  return LlmReply::text(dump_json(out), 40);
}

class Pipeline : public SyncServerTest {
 protected:
  void SetUp() override {
    SyncServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ai::save_profiles(Json::array({Json{{"id", "p1"}, {"name", "测试"}, {"base_url", llm.base_url()}, {"model", "m"}}}));
    ai::set_active_id("p1");
    security::set_secret("ai_profile_key:p1", "sk-test");
    llm.respond_with(_judge);
    // As the service wires them at start-up.
    sync::new_mail_hooks().add([](const sync::NewMail& mail) {
      ai::process_new_emails(mail.account_id, mail.account_email, mail.email_ids);
    });
    ai::set_pipeline_tuning({ai::Timeouts{1000ms, 400ms}});
  }
  void TearDown() override {
    ai::set_pipeline_tuning({});
    SyncServerTest::TearDown();
  }

  // A fresh user with an account whose INBOX has been synced once, over one
  // welcome message (a folder's first sync takes only its newest mail); the
  // model's requests are counted from here.
  long long fresh_account(std::string& user) {
    user = env().new_user("pipe");
    long long id = add_account(user);
    load(user, "INBOX", {make_message({.subject = "欢迎"})});
    sync::sync_account(id);
    base_ = llm.request_count();
    account_ = id;
    return id;
  }
  Json sync(long long account_id) { return sync::sync_account(account_id); }
  std::vector<LlmRequest> classify_requests() {
    std::vector<LlmRequest> out;
    auto all = llm.requests();
    for (size_t i = base_; i < all.size(); ++i) {
      if (_is_classify(all[i])) out.push_back(std::move(all[i]));
    }
    return out;
  }
  size_t requests_since() { return llm.request_count() - base_; }
  // The account's archive folder on the server (the server's own \Archive
  // folder once the account adopted it).
  std::string archive() { return store::archive_folder_name(account_); }
  long long count(const std::string& sql, db::Params params = {}) {
    return db::get_conn().scalar(sql, params).value_or(-1);
  }
  std::vector<std::string> notices(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : db::get_conn().all("SELECT title, body FROM notifications WHERE type = ? ORDER BY id", {type})) {
      out.push_back(r.text("title") + "|" + r.text("body"));
    }
    return out;
  }
  // The server's message count of a folder (0 when it does not exist).
  long long server_count(const std::string& user, const std::string& folder) {
    auto s = imap(user);
    try {
      return static_cast<long long>(sync::search_uids(*s, folder, "ALL").size());
    } catch (const std::exception&) {
      return 0;
    }
  }

  FakeLlmServer llm;
  size_t base_ = 0;
  long long account_ = 0;
};

std::vector<std::string> _mails(int n, const std::string& tag, const std::string& from = "Sender <sender@example.com>") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(make_message({.subject = tag + " " + std::to_string(i), .body = "第 " + std::to_string(i) + " 封",
                                .from = from}));
  }
  return out;
}

TEST_F(Pipeline, FortyFiveNewMessagesAreClassifiedInRequestsOfTwentyTwentyAndFive) {
  std::string user;
  long long account = fresh_account(user);
  load(user, "INBOX", _mails(45, "通知"));
  ASSERT_TRUE(sync(account)["ok"].get<bool>());

  auto requests = classify_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(_entries(requests[0]).size(), 20u);
  EXPECT_EQ(_entries(requests[1]).size(), 20u);
  EXPECT_EQ(_entries(requests[2]).size(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE category = 'notification' AND ai_classified_at LIKE '%+00:00' "
                  "AND subject != '欢迎'"),
            45);
  // Nothing needed a reply or the archive: no server change, no draft.
  EXPECT_EQ(server_count(user, "INBOX"), 46);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_drafts"), 0);
}

TEST_F(Pipeline, ListsArchiveAndDraftsEachDoTheirPart) {
  std::string user;
  long long account = fresh_account(user);
  contacts::add_sender_list_entry("spam@bad.example", "blacklist");
  contacts::add_sender_list_entry("@friends.example", "whitelist");
  load(user, "INBOX",
       {make_message({.subject = "黑名单来信", .from = "Spam <spam@bad.example>"}),
        make_message({.subject = "PROMO 双十一大促", .from = "Shop <news@shop.example>"}),
        make_message({.subject = "REPLY 周五的评审能改期吗", .from = "Boss <boss@work.example>"}),
        make_message({.subject = "REPLY 请确认订单", .from = "Robot <No-Reply@service.example>"}),
        make_message({.subject = "REPLY 周末吃饭？", .from = "Amy <amy@friends.example>"})});
  ASSERT_TRUE(sync(account)["ok"].get<bool>());

  // One classification request, without the listed senders.
  auto requests = classify_requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& e : _entries(requests[0])) sent.push_back(e.second);
  EXPECT_EQ(sent, (std::vector<std::string>{"PROMO 双十一大促", "REPLY 周五的评审能改期吗", "REPLY 请确认订单"}));

  // The blacklisted and the promotional message now live in the server's
  // archive folder, and so do their rows.
  EXPECT_EQ(server_count(user, archive()), 2);
  EXPECT_EQ(server_count(user, "INBOX"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = ? AND archived_local = 0 AND subject IN "
                  "('黑名单来信', 'PROMO 双十一大促')",
                  {archive()}),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE subject = 'REPLY 周末吃饭？' AND folder = 'INBOX' AND "
                  "ai_classified_at IS NULL AND archived_local = 0"),
            1);
  EXPECT_EQ(notices("ai_archive"),
            (std::vector<std::string>{"黑名单过滤：1 封邮件已自动归档|",
                                      "AI 已归档 1 封营销邮件|PROMO 双十一大促\n已移入该账号的 " + archive() +
                                          " 文件夹（网页端同步可见）"}));

  // A draft for the boss, none for the no-reply robot or the whitelisted friend.
  auto drafts = db::get_conn().all(
      "SELECT d.to_addrs, d.subject, d.status, d.origin, e.subject AS answered FROM user_drafts d "
      "JOIN emails e ON e.id = d.in_reply_to");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].text("answered"), "REPLY 周五的评审能改期吗");
  EXPECT_EQ(drafts[0].text("to_addrs"), "boss@work.example");
  EXPECT_EQ(drafts[0].text("status"), "pending_review");
  EXPECT_EQ(drafts[0].text("origin"), "ai");
  // One draft, one notice: the one naming its message.
  EXPECT_EQ(notices("ai_draft"), (std::vector<std::string>{"已生成回复草稿待审|REPLY 周五的评审能改期吗"}));
  EXPECT_TRUE(notices("ai_draft_summary").empty());

  // The same message again (a second run over it) gets no second draft, and a
  // read-only account gets none at all.
  long long boss = count("SELECT id FROM emails WHERE subject = 'REPLY 周五的评审能改期吗'");
  ai::process_new_emails(account, user, {boss});
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_drafts"), 1);
  db::get_conn().run("DELETE FROM user_drafts");
  db::get_conn().run("UPDATE accounts SET ai_permission = 'readonly'");
  ai::process_new_emails(account, user, {boss});
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_drafts"), 0);
}

TEST_F(Pipeline, ArchiveMovesWaitForTheOlderArchiveDecisionAndLeaveThatMailAlone) {
  std::string user;
  long long account = fresh_account(user);
  // Mail an earlier version archived only locally, with the decision open.
  load(user, "INBOX", {make_message({.subject = "旧版本本地归档的信"})});
  ASSERT_TRUE(sync(account)["ok"].get<bool>());
  db::get_conn().run("UPDATE emails SET archived_local = 1 WHERE subject = '旧版本本地归档的信'");
  db::set_setting("archive_migrate_done", "0");

  load(user, "INBOX", {make_message({.subject = "PROMO 会员日", .from = "Shop <news@shop.example>"})});
  ASSERT_TRUE(sync(account)["ok"].get<bool>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX' AND archived_local = 1"), 2);
  EXPECT_EQ(server_count(user, "INBOX"), 3);

  // The user leaves the older mail where it is: the next sweep moves only
  // what the pipeline marked.
  mailbox::archived_dismiss();
  ai::OrganizeCounts counts = ai::classify_missing(account);
  EXPECT_EQ(counts.archived, 1);
  EXPECT_EQ(server_count(user, archive()), 1);
  EXPECT_EQ(server_count(user, "INBOX"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX' AND archived_local = 1 AND subject = "
                  "'旧版本本地归档的信'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_moves"), 0);
}

TEST_F(Pipeline, AModelThatBreaksOrStallsMidRunLosesNothingAndTheOrganizeJobFinishes) {
  std::string user;
  long long account = fresh_account(user);
  // Batch 1 fine, batch 2 broken JSON, batch 3 silent past the time-out; the
  // fourth is never asked during that run.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  llm.respond_with([calls, healthy](const LlmRequest& r) {
    if (!_is_classify(r) || *healthy) return _judge(r);
    int n = ++*calls;
    if (n == 2) return LlmReply::text(R"([{"id": 1, "category": "wo)");
    if (n == 3) {
      LlmReply slow = _judge(r);
      slow.delay = 3s;
      return slow;
    }
    return _judge(r);
  });
  load(user, "INBOX", _mails(70, "REPLY 问题"));
  ASSERT_TRUE(sync(account)["ok"].get<bool>());

  EXPECT_EQ(classify_requests().size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX' AND subject != '欢迎'"), 70);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE ai_classified_at IS NOT NULL AND subject != '欢迎'"), 20);
  EXPECT_EQ(server_count(user, "INBOX"), 71);
  EXPECT_EQ(count("SELECT status = 'ok' FROM accounts WHERE id = ?", {account}), 1);
  // The model was unreachable before drafts were due: none asked for.
  EXPECT_EQ(requests_since(), 3u);

  // Later, with the model back, the organize job picks up the other 50.
  *healthy = true;
  ai::register_organize_runner();
  long long job = ai::submit_organize(account);
  std::optional<Json> done;
  for (int i = 0; i < 600; ++i) {
    done = jobs::get_job(job);
    if (done && (*done)["status"] != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["status"], "done") << dump_json(*done);
  // The 20 messages of the batch whose answer broke off count one miss and
  // wait out their pause (they are offered again later, not lost); the job
  // classifies the other 30.
  EXPECT_EQ((*done)["result"], Json::parse(R"({"classified": 30, "archived": 0, "drafts": 0, "skipped_no_ai": false})"));
  EXPECT_EQ((*done)["progress"], 1.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE ai_classified_at IS NULL"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM classify_attempts WHERE attempts = 1"), 20);
  auto requests = classify_requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(_entries(requests[3]).size(), 20u);
  EXPECT_EQ(_entries(requests[4]).size(), 10u);
}

TEST_F(Pipeline, AModelThatTricklesForeverIsCutOffAndTheSyncEnds) {
  std::string user;
  long long account = fresh_account(user);
  ai::set_pipeline_tuning({ai::Timeouts{1000ms, 400ms, 800ms}});
  llm.respond_with([](const LlmRequest&) {
    LlmReply trickle = LlmReply::sse({"data: " + dump_json(delta_chunk({{"role", "assistant"}, {"content", "["}})) +
                                      "\n\n"});
    trickle.endless = true;  // a piece of content every gap, never done
    trickle.gap = 50ms;
    return trickle;
  });
  load(user, "INBOX", _mails(25, "REPLY 问题"));
  ASSERT_TRUE(sync(account)["ok"].get<bool>());
  EXPECT_EQ(requests_since(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'INBOX' AND ai_classified_at IS NULL"), 25);
}

TEST_F(Pipeline, ThreeManualArchivesOfOneSenderMakeOneProposal) {
  mailbox::batch_done_hooks().clear();
  mailbox::batch_done_hooks().add([](const mailbox::BatchDone& done) {
    std::vector<ai::ObservedEmail> emails;
    for (const auto& m : done.messages) emails.push_back({m.id, m.account_id, m.sender_email});
    ai::observe(emails, done.action);
  });
  std::string user;
  long long account = fresh_account(user);
  load(user, "INBOX", _mails(4, "周报", "Weekly <Weekly@News.example>"));
  ASSERT_TRUE(sync(account)["ok"].get<bool>());
  auto ids = db::get_conn().all("SELECT id FROM emails WHERE subject != '欢迎' ORDER BY uid");
  ASSERT_EQ(ids.size(), 4u);

  // Two single archives, then one archived and one trashed in a batch job.
  mailbox::email_action(ids[0].integer("id"), "archive", std::nullopt);
  mailbox::email_action(ids[1].integer("id"), "archive", std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_proposals"), 0);
  mailbox::imap_batch_job(0, {ids[2].integer("id")}, "archive", std::nullopt);
  mailbox::imap_batch_job(0, {ids[3].integer("id")}, "trash", std::nullopt);
  mailbox::batch_done_hooks().clear();

  auto proposals = db::get_conn().all("SELECT pattern, evidence_count, status FROM agent_proposals");
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].text("pattern"), "weekly@news.example");
  EXPECT_EQ(proposals[0].integer("evidence_count"), 3);
  EXPECT_EQ(notices("ai_proposal"),
            (std::vector<std::string>{
                "AI 规则提议|「weekly@news.example」近 14 天被你手动整理 3 次——到 设置-AI 用量-规则提议 采纳或忽略"}));
  EXPECT_EQ(server_count(user, archive()), 3);
}

}  // namespace
