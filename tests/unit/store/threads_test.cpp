// Conversations: messages as a mailer writes them (Message-ID, In-Reply-To,
// References, subjects) are stored and must land in the threads a reader
// expects, whatever order they arrive in, with the faults real mail has:
// missing References, a reply that cites only the root, a reused Message-ID,
// a reference loop, replies with no ids at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "db/connection.hpp"
#include "mail/mime.hpp"
#include "store/email_error.hpp"
#include "store/message_store.hpp"
#include "store/thread_list.hpp"
#include "store/threads.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::store;

namespace {

struct Mail {
  std::string name;  // the fixture's handle
  std::string folder;
  std::string from;
  std::string subject;
  std::string date;  // RFC 5322
  std::string headers;  // Message-ID, In-Reply-To, References lines as written
};

std::string raw(const Mail& m) {
  return "From: " + m.from + "\r\nTo: me@x.test\r\nSubject: " + m.subject + "\r\nDate: " + m.date + "\r\n" + m.headers +
         "Content-Type: text/plain\r\n\r\nbody of " + m.name + "\r\n";
}

// One account's mail, in arrival order.
const Mail MAIL[] = {
    {"root", "INBOX", "Li Na <li@x.test>", "Lunch on Friday?", "Mon, 7 Dec 2026 09:00:00 +0800",
     "Message-ID: <root@x.test>\r\n"},
    // Sent from this account, full References.
    {"mine", "Sent", "Me <me@x.test>", "Re: Lunch on Friday?", "Mon, 7 Dec 2026 10:00:00 +0800",
     "Message-ID: <mine@x.test>\r\nIn-Reply-To: <root@x.test>\r\nReferences: <root@x.test>\r\n"},
    // Cites only the root, though it answers "mine".
    {"root_only", "INBOX", "Wang <w@x.test>", "RE: Lunch on Friday?", "Mon, 7 Dec 2026 11:00:00 +0800",
     "Message-ID: <w1@x.test>\r\nIn-Reply-To: <root@x.test>\r\n"},
    // Arrives before its parent ("late"), which it names, under a new subject:
    // a conversation of its own until the parent comes and joins the two.
    {"child_first", "INBOX", "Li Na <li@x.test>", "Lunch plan (was: Friday)", "Tue, 8 Dec 2026 09:00:00 +0800",
     "Message-ID: <c1@x.test>\r\nReferences: <late@x.test>\r\n"},
    {"late", "INBOX", "Wang <w@x.test>", "Re: Lunch on Friday?", "Mon, 7 Dec 2026 12:00:00 +0800",
     "Message-ID: <late@x.test>\r\nReferences: <root@x.test> <mine@x.test>\r\n"},
    // No References at all, a reply by subject only, within the window.
    {"no_refs", "INBOX", "Zhao <z@x.test>", "答复：Lunch on  friday?", "Wed, 9 Dec 2026 09:00:00 +0800",
     "Message-ID: <z1@x.test>\r\n"},
    // The same subject, not a reply: its own conversation.
    {"same_subject", "INBOX", "Other <o@x.test>", "Lunch on Friday?", "Wed, 9 Dec 2026 10:00:00 +0800",
     "Message-ID: <other@x.test>\r\n"},
    // A reply by subject long after: outside the window, alone.
    {"stale_reply", "INBOX", "Zhao <z@x.test>", "Re: Lunch on Friday?", "Fri, 5 Mar 2027 09:00:00 +0800",
     "Message-ID: <z2@x.test>\r\n"},
    // A mailer that reuses one id for unrelated mail.
    {"dup_a", "INBOX", "Bot <bot@x.test>", "Build 1 passed", "Thu, 10 Dec 2026 09:00:00 +0800",
     "Message-ID: <fixed@bot.test>\r\n"},
    {"dup_b", "INBOX", "Bot <bot@x.test>", "Build 2 failed", "Thu, 10 Dec 2026 10:00:00 +0800",
     "Message-ID: <fixed@bot.test>\r\n"},
    // The same message in two folders: one conversation.
    {"copy_inbox", "INBOX", "Chen <c@x.test>", "Contract", "Thu, 10 Dec 2026 11:00:00 +0800",
     "Message-ID: <contract@x.test>\r\n"},
    {"copy_archive", "Archive", "Chen <c@x.test>", "Contract", "Thu, 10 Dec 2026 11:00:00 +0800",
     "Message-ID: <contract@x.test>\r\n"},
    // A loop: each names the other.
    {"loop_a", "INBOX", "A <a@x.test>", "Loop", "Thu, 10 Dec 2026 12:00:00 +0800",
     "Message-ID: <la@x.test>\r\nReferences: <lb@x.test>\r\n"},
    {"loop_b", "INBOX", "B <b@x.test>", "Re: Loop", "Thu, 10 Dec 2026 13:00:00 +0800",
     "Message-ID: <lb@x.test>\r\nReferences: <la@x.test>\r\n"},
    // Two replies without Message-IDs to two different roots.
    {"anon_root", "INBOX", "D <d@x.test>", "Budget", "Fri, 11 Dec 2026 09:00:00 +0800", ""},
    {"anon_reply", "INBOX", "E <e@x.test>", "Re: Budget", "Fri, 11 Dec 2026 10:00:00 +0800",
     "In-Reply-To: <nowhere@x.test> (sent by an old mailer)\r\n"},
};

// Which handles share a conversation.
const std::vector<std::vector<std::string>> EXPECTED = {
    {"root", "mine", "root_only", "child_first", "late", "no_refs"},
    {"same_subject"},
    {"stale_reply"},
    {"dup_a"},
    {"dup_b"},
    {"copy_inbox", "copy_archive"},
    {"loop_a", "loop_b"},
    {"anon_root", "anon_reply"},
};

class Threads : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'me@x.test', 'x'), (2, 'b@x', 'x')");
  }

  std::map<std::string, long long> store_all(bool threaded_as_stored) {
    std::map<std::string, long long> ids;
    long long uid = 0;
    for (const Mail& m : MAIL) {
      auto parsed = mail::parse_message(raw(m));
      parsed.uid = ++uid;
      ids[m.name] = store_message(1, m.folder, parsed).id;
      if (!threaded_as_stored) db::get_conn().run("UPDATE emails SET thread_id = NULL WHERE id = ?", {ids[m.name]});
    }
    return ids;
  }

  long long thread_of(long long id) { return db::get_conn().scalar("SELECT thread_id FROM emails WHERE id = ?", {id}).value_or(0); }

  void expect_groups(const std::map<std::string, long long>& ids) {
    std::set<long long> seen;
    for (const auto& group : EXPECTED) {
      long long t = thread_of(ids.at(group.front()));
      ASSERT_NE(t, 0) << group.front();
      EXPECT_TRUE(seen.insert(t).second) << group.front() << " shares a thread with another group";
      for (const auto& name : group) EXPECT_EQ(thread_of(ids.at(name)), t) << name << " is not with " << group.front();
    }
  }
};

}  // namespace

TEST_F(Threads, SubjectKeysAndReplyPrefixes) {
  struct Case {
    const char* subject;
    const char* key;
    bool reply;
  };
  const Case cases[] = {
      {"Lunch on Friday?", "lunch on friday?", false},
      {"Re: Re: Lunch  on Friday?", "lunch on friday?", true},
      {"RE[2]: Lunch", "lunch", true},
      {"Fwd: Re: x", "x", true},
      {"回复：答复: 合同 审阅", "合同 审阅", true},
      {"转发: 报价", "报价", true},
      {"[linux-mips] Re: patch", "[linux-mips] re: patch", false},
      {"Rex: not a prefix", "rex: not a prefix", false},
      {"Re:", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_key(c.subject), c.key) << c.subject;
    EXPECT_EQ(is_reply_subject(c.subject), c.reply) << c.subject;
  }
}

TEST_F(Threads, MessagesJoinTheirConversationsAsTheyAreStored) {
  expect_groups(store_all(true));
}

// Mail stored before conversations existed is grouped by the background pass;
// the result is the same.
TEST_F(Threads, TheBackgroundPassGroupsStoredMailTheSameWay) {
  auto ids = store_all(false);
  db::get_conn().exec("DELETE FROM thread_keys; DELETE FROM threads;");
  EXPECT_EQ(thread_unthreaded(std::stop_token()), static_cast<long long>(std::size(MAIL)));
  expect_groups(ids);
  EXPECT_EQ(thread_unthreaded(std::stop_token()), 0);
}

TEST_F(Threads, TheListShowsOneRowPerConversation) {
  auto ids = store_all(true);
  EmailListQuery inbox;
  inbox.folder = "INBOX";
  Json list = list_threads(inbox);
  // INBOX holds 14 messages in 8 conversations (the Sent and Archive copies are elsewhere).
  ASSERT_EQ(list["total"], 8);
  ASSERT_EQ(list["items"].size(), 8u);
  EXPECT_EQ(list["pending"], 0);
  // Newest conversation first: the stale reply of March.
  EXPECT_EQ(list["items"][0]["id"], ids["stale_reply"]);
  const Json* lunch = nullptr;
  for (const auto& item : list["items"]) {
    if (item["thread_id"] == thread_of(ids["root"])) lunch = &item;
  }
  ASSERT_NE(lunch, nullptr);
  EXPECT_EQ((*lunch)["id"], ids["no_refs"]);  // its newest message in INBOX
  EXPECT_EQ((*lunch)["count"], 6);           // the Sent reply counts
  EXPECT_EQ((*lunch)["view_ids"].size(), 5u);
  EXPECT_TRUE((*lunch)["unread"]);
  std::vector<std::string> names;
  for (const auto& p : (*lunch)["participants"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Li Na", "Me", "Wang", "Zhao"}));
  EXPECT_TRUE((*lunch)["participants"][1]["me"]);

  // One conversation, oldest first, across folders.
  Json thread = get_thread(thread_of(ids["root"]));
  std::vector<long long> order;
  for (const auto& item : thread["items"]) order.push_back(item["id"]);
  EXPECT_EQ(order, (std::vector<long long>{ids["root"], ids["mine"], ids["root_only"], ids["late"],
                                           ids["child_first"], ids["no_refs"]}));
  EXPECT_EQ(thread["subject"], "Lunch on Friday?");
  EXPECT_THROW(get_thread(999999), EmailError);

  // Search and filters work per conversation as per message.
  EmailListQuery search;
  search.q = "lunch friday";
  EXPECT_EQ(list_threads(search)["total"], 3);  // the exchange, the same subject, the stale reply
  inbox.limit = 3;
  inbox.offset = 6;
  EXPECT_EQ(list_threads(inbox)["items"].size(), 2u);

  // The kept counts follow moves, deletions and regrouping: the count read
  // from them agrees with counting the messages (a filter takes that path).
  auto& c = db::get_conn();
  c.run("UPDATE emails SET folder = 'Archive' WHERE id = ?", {ids["copy_inbox"]});
  c.run("DELETE FROM emails WHERE id = ?", {ids["dup_a"]});
  c.run("UPDATE emails SET thread_id = NULL WHERE id = ?", {ids["loop_b"]});
  EmailListQuery counted;
  counted.folder = "INBOX";
  counted.is_read = false;  // every message is unread: the same set, counted from the messages
  EXPECT_EQ(list_threads(counted)["total"], 7);
  counted.is_read.reset();
  EXPECT_EQ(list_threads(counted)["total"], 7);
  EXPECT_EQ(list_threads(counted)["pending"], 1);
  thread_unthreaded(std::stop_token());
  EXPECT_EQ(list_threads(counted)["total"], 6);
}
