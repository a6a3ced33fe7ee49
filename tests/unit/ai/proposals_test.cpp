// Rule proposals over a real database: what counts as an observation, the
// window, the threshold, the cap on waiting proposals and the sample subjects.
#include <gtest/gtest.h>

#include "ai/proposals.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;

namespace {

// Feeds messages into observe and reads back the tables it fills: rule_observations,
// agent_proposals and notifications. The helper mail stores a message, and archive stores several
// and reports them in one batch. Enough observations of one sender inside the window lead to a
// pending proposal without a further call. The tests therefore build up state step by step, and
// their order of calls matters.
class Proposals : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    // The first account gets id 1, which the messages and observations below use.
    db::get_conn().run("INSERT INTO accounts(email, imap_server) VALUES('me@example.com', 'localhost')");
  }
  // A stored message of `sender`; its id.
  long long mail(const std::string& sender, const std::string& subject = "s") {
    auto& c = db::get_conn();
    // The uid goes up with each message, so no two share one within the account.
    c.run("INSERT INTO emails(account_id, uid, subject, sender_email) VALUES(1, ?, ?, ?)", {++uid_, subject, sender});
    return c.last_insert_id();
  }
  // `n` messages of `sender` archived by hand.
  void archive(const std::string& sender, int n, const std::string& action = "archive") {
    std::vector<ai::ObservedEmail> list;
    for (int i = 0; i < n; ++i) list.push_back({mail(sender), 1, sender});
    ai::observe(list, action);
  }
  // A query without a result gives -1, which cannot pass for a real count.
  long long count(const std::string& sql) { return db::get_conn().scalar(sql).value_or(-1); }
  std::vector<std::string> patterns() {
    std::vector<std::string> out;
    for (const auto& r : db::get_conn().all("SELECT pattern FROM agent_proposals ORDER BY id")) {
      out.push_back(r.text("pattern"));
    }
    return out;
  }

 private:
  long long uid_ = 0;
};

TEST_F(Proposals, ThreeInOneBatchProposeTwoDoNot) {
  archive("two@x.com", 2);
  // The capital letters and the trailing space are gone from the proposed pattern.
  archive("Three@X.com ", 3);
  EXPECT_EQ(patterns(), std::vector<std::string>{"three@x.com"});
  EXPECT_EQ(count("SELECT evidence_count FROM agent_proposals"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'ai_proposal'"), 1);
}

TEST_F(Proposals, AMessageCountsOnceWhateverIsDoneToIt) {
  long long a = mail("once@x.com"), b = mail("once@x.com");
  ai::observe({{a, 1, "once@x.com"}, {b, 1, "once@x.com"}}, "archive");
  ai::observe({{a, 1, "once@x.com"}}, "archive");
  ai::observe({{b, 1, "once@x.com"}}, "trash");
  ai::observe({{mail("once@x.com"), 1, "once@x.com"}}, "move");  // not a clean-up
  // A sender without an @ and an empty one leave no observation.
  ai::observe({{mail("nobody"), 1, "nobody"}, {mail(""), 1, ""}}, "trash");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_observations"), 2);
  EXPECT_TRUE(patterns().empty());
}

TEST_F(Proposals, OldObservationsFallOutOfTheWindow) {
  archive("old@x.com", 2);
  // Moves the first two out of the window. The next two would make four in total but only two
  // count, and the fifth message completes three recent ones.
  db::get_conn().run("UPDATE rule_observations SET created_at = datetime('now', '-15 days')");
  archive("old@x.com", 2);
  EXPECT_TRUE(patterns().empty());
  archive("old@x.com", 1);
  EXPECT_EQ(patterns(), std::vector<std::string>{"old@x.com"});
}

TEST_F(Proposals, ListedRejectedAndOverTheCapAreNotProposed) {
  contacts::add_sender_list_entry("@trusted.com", "image_trust");
  contacts::add_sender_list_entry("friend@x.com", "whitelist");
  archive("news@trusted.com", 3);
  archive("friend@x.com", 3);
  EXPECT_TRUE(patterns().empty());

  db::get_conn().run("INSERT INTO agent_proposals(pattern, status) VALUES('no@x.com', 'rejected')");
  archive("no@x.com", 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_proposals WHERE pattern = 'no@x.com'"), 1);

  // Five waiting: the sixth sender waits too, however busy, until one is decided.
  for (int i = 0; i < 5; ++i) archive("s" + std::to_string(i) + "@x.com", 3);
  archive("busy@x.com", 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_proposals WHERE status = 'pending'"), 5);
  db::get_conn().run("UPDATE agent_proposals SET status = 'approved' WHERE pattern = 's0@x.com'");
  // Approving one frees a place. The nine observations were kept while the sender waited, so they
  // count at once.
  EXPECT_EQ(ai::propose(), 1);
  EXPECT_EQ(count("SELECT evidence_count FROM agent_proposals WHERE pattern = 'busy@x.com'"), 9);
}

TEST_F(Proposals, SampleHoldsTheThreeNewestSubjectsCut) {
  std::vector<ai::ObservedEmail> list;
  for (const char* subject : {"最旧的一封", "", "这是一个非常非常长的主题，用来检查三十个字符的截断是否按字符而不是按字节进行的"}) {
    list.push_back({mail("Long@X.com", subject), 1, "Long@X.com"});
  }
  // Stored but not observed, and with the address in lower case, yet its subject comes first.
  mail("long@x.com", "最新");
  ai::observe(list, "trash");
  auto sample = db::get_conn().one("SELECT sample_subjects FROM agent_proposals");
  ASSERT_TRUE(sample);
  // The long subject is cut to 30 characters. The empty one holds third place, hence the separator
  // at the end.
  EXPECT_EQ(sample->text("sample_subjects"), "最新；这是一个非常非常长的主题，用来检查三十个字符的截断是否按字符；");
}

}  // namespace
