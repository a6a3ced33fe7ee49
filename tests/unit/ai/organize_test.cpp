// The "organize" catch-up over stored mail and the scripted model: which
// messages it takes, and the progress it reports across accounts. Nothing
// here is moved on a server (no mail is marketing), so no IMAP is needed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "ai/pipeline.hpp"
#include "ai/profiles.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using velmo::test::FakeLlmServer;
using velmo::test::LlmReply;
using velmo::test::LlmRequest;

namespace {

// Every message sent is a notification.
LlmReply _notifications(const LlmRequest& r) {
  std::string user = r.json["messages"][1]["content"];
  Json out = Json::array();
  for (size_t at = user.find("--- id="); at != std::string::npos; at = user.find("--- id=", at + 1)) {
    out.push_back({{"id", std::atoll(user.c_str() + at + 7)}, {"category", "notification"}});
  }
  return LlmReply::text(dump_json(out), 50);
}

class Organize : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    migrate();
    ai::save_profiles(Json::array({Json{{"id", "p"}, {"name", "测试"}, {"base_url", llm.base_url()}, {"model", "m"}}}));
    ai::set_active_id("p");
    security::set_secret("ai_profile_key:p", "sk");
    llm.respond_with(_notifications);
  }
  long long account(const std::string& email) {
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server) VALUES(?, 'localhost')", {email});
    return c.last_insert_id();
  }
  long long mail(long long account_id, const std::string& sender, const std::string& date) {
    auto& c = db::get_conn();
    c.run("INSERT INTO emails(account_id, uid, sender_email, date, date_sort) VALUES(?, ?, ?, ?, ?)",
          {account_id, ++uid_, sender, date, date});
    return c.last_insert_id();
  }
  bool classified(long long id) {
    return db::get_conn().scalar("SELECT ai_classified_at IS NOT NULL FROM emails WHERE id = ?", {id}).value_or(0);
  }
  FakeLlmServer llm;

 private:
  long long uid_ = 0;
};

TEST_F(Organize, ProgressReachesOneOnlyAfterTheLastAccount) {
  for (const char* email : {"a@x.com", "b@x.com", "c@x.com"}) mail(account(email), "n@shop.com", "2026-12-01");
  std::vector<std::pair<double, std::string>> seen;
  ai::OrganizeCounts counts = ai::organize_accounts(
      std::nullopt, "INBOX", 200, [&](double p, const std::string& detail) { seen.emplace_back(p, detail); });

  EXPECT_EQ(counts.to_json(), Json::parse(R"({"classified": 3, "archived": 0, "drafts": 0, "skipped_no_ai": false})"));
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LT(seen[i].first, 1.0) << seen[i].second;
  EXPECT_EQ(seen.back(), (std::pair<double, std::string>{1.0, "账号 3/3 · 已分类 3"}));
  auto first = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.second == "账号 1/3 · 分类 1/1"; });
  ASSERT_NE(first, seen.end());
  EXPECT_DOUBLE_EQ(first->first, 1.0 / 3.0);
}

TEST_F(Organize, ListedSendersNeitherGoToTheModelNorUseUpTheLimit) {
  long long acc = account("me@x.com");
  contacts::add_sender_list_entry("@friends.com", "whitelist");
  contacts::add_sender_list_entry("spam@bad.com", "blacklist");
  // The newest three are listed; the limit of two still reaches the older mail.
  long long older = mail(acc, "a@shop.com", "2026-11-01");
  long long old = mail(acc, "b@shop.com", "2026-11-02");
  long long oldest = mail(acc, "c@shop.com", "2026-10-01");
  long long friend1 = mail(acc, "amy@friends.com", "2026-12-03");
  long long friend2 = mail(acc, "bob@friends.com", "2026-12-02");
  long long spam = mail(acc, "spam@bad.com", "2026-12-04");

  ai::OrganizeCounts counts = ai::classify_missing(acc, "INBOX", 2);
  EXPECT_EQ(counts.classified, 2);
  EXPECT_TRUE(classified(older) && classified(old));
  EXPECT_FALSE(classified(oldest) || classified(friend1) || classified(friend2) || classified(spam));
  EXPECT_EQ(llm.request_count(), 1u);

  // Without AI nothing is sent and the caller is told.
  ai::set_enabled(false);
  counts = ai::classify_missing(acc);
  EXPECT_EQ(counts.to_json(), Json::parse(R"({"classified": 0, "archived": 0, "drafts": 0, "skipped_no_ai": true})"));
  EXPECT_EQ(llm.request_count(), 1u);
}

// A message the model never answers for is offered at most three times, with a
// pause between, and meanwhile does not keep older mail from being reached.
TEST_F(Organize, MessagesTheModelSkipsAreRetriedThenGivenUp) {
  long long acc = account("me@x.com");
  std::atomic<bool> refuse{false};
  llm.respond_with([&](const LlmRequest& r) {
    if (refuse) return LlmReply::error(500, R"({"error": {"message": "overloaded"}})");
    std::string user = r.json["messages"][1]["content"];
    Json out = Json::array();
    for (size_t at = user.find("--- id="); at != std::string::npos; at = user.find("--- id=", at + 1)) {
      long long id = std::atoll(user.c_str() + at + 7);
      // The model never answers for the mail of one sender.
      if (user.find("odd@shop.com", at) < user.find("--- id=", at + 1)) continue;
      out.push_back({{"id", id}, {"category", "notification"}});
    }
    return LlmReply::text(dump_json(out), 50);
  });
  long long old_mail = mail(acc, "n@shop.com", "2026-11-01");
  long long odd1 = mail(acc, "odd@shop.com", "2026-12-02");
  long long odd2 = mail(acc, "odd@shop.com", "2026-12-03");
  auto attempts = [](long long id) {
    return db::get_conn().scalar("SELECT attempts FROM classify_attempts WHERE email_id = ?", {id}).value_or(0);
  };
  auto pause_over = [] { db::get_conn().run("UPDATE classify_attempts SET retry_at = datetime('now', '-1 minutes')"); };

  EXPECT_EQ(ai::classify_missing(acc, "INBOX", 2).classified, 0);
  EXPECT_EQ(attempts(odd1), 1);
  EXPECT_EQ(attempts(odd2), 1);
  // While they wait, the next run reaches the older message.
  EXPECT_EQ(ai::classify_missing(acc, "INBOX", 2).classified, 1);
  EXPECT_TRUE(classified(old_mail));
  EXPECT_EQ(attempts(old_mail), 0);
  EXPECT_EQ(llm.request_count(), 2u);

  // A refused batch counts as a miss too.
  pause_over();
  refuse = true;
  ai::classify_missing(acc, "INBOX", 2);
  refuse = false;
  EXPECT_EQ(attempts(odd1), 2);
  pause_over();
  ai::classify_missing(acc, "INBOX", 2);
  EXPECT_EQ(attempts(odd2), 3);

  // Given up: not offered again, however long ago the last try was.
  pause_over();
  const size_t asked = llm.request_count();
  EXPECT_EQ(ai::classify_missing(acc, "INBOX", 2).classified, 0);
  EXPECT_EQ(llm.request_count(), asked);
  EXPECT_FALSE(classified(odd1) || classified(odd2));

  // The record goes with its message.
  db::get_conn().run("DELETE FROM emails WHERE id = ?", {odd1});
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM classify_attempts"), 1);
}

}  // namespace
