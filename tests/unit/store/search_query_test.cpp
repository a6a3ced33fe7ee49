// The search query language on a small mailbox of English and Chinese mail:
// each query finds exactly the expected messages, through the message list and
// through the assistant's search tool; how queries are read, malformed ones
// included.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "agent/tools/tools.hpp"
#include "db/connection.hpp"
#include "store/email_list.hpp"
#include "store/search_query.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::store;

namespace {

using Names = std::set<std::string>;

// Runs search queries over small mailboxes inserted by plain SQL and compares which messages come
// back. The first fixture holds six mails in different folders, and its queries go through both
// the message list and the assistant's tool. Row ids are turned back into short names, so expected
// results read as sets of words. A second, smaller mailbox checks the order of results, which sets
// cannot show. The last test looks at the parser alone, without a database.
struct Mail {
  const char* name;  // also its subject's first word, to tell results apart
  const char* subject;
  const char* body;
  const char* sender_name;
  const char* sender_email;
  const char* to;  // JSON lists as stored
  const char* cc;
  const char* folder;
  // Fills both the date and the date_sort column.
  const char* date_sort;
  int is_read;
  int starred;
  const char* category;
};

// Noon UTC, so that every zone the tests may run in puts them on the same day.
const Mail MAILBOX[] = {
    {"lunch", "Lunch on Friday?", "Shall we meet at noon? ps: bring the notes", "Li Na", "lina@example.com",
     R"(["chenhc@lemote.com"])", "[]", "INBOX", "2026-03-02T12:00:00+00:00", 0, 0, "personal"},
    {"contract", "请审阅附件中的合同", "合同条款见附件，周五前回复", "李娜", "lina@corp.cn", R"(["wang@corp.cn"])",
     R"(["chenhc@lemote.com"])", "INBOX", "2026-03-05T12:00:00+00:00", 1, 1, "work"},
    {"loongson", "Loongson hotplug support", "cpu hotplug for Loongson 3A, see http://lore.kernel.org", "Huacai Chen",
     "chenhc@lemote.com", R"(["linux-mips@vger.kernel.org"])", "[]", "Lists", "2026-02-10T12:00:00+00:00", 1, 0,
     "notification"},
    {"report", "Weekly report", "page fault handling and cache coherency notes", "Bob", "bob@example.com",
     R"(["team@example.com"])", R"(["lina@example.com"])", "Archived", "2025-12-31T12:00:00+00:00", 1, 0, ""},
    {"meeting", "會議通知", "明天下午開會 lunch provided", "王小明", "wxm@example.cn", "[]", "[]", "Sent Items",
     "2026-03-01T12:00:00+00:00", 1, 0, "work"},
    {"drinks", "Friday drinks", "no lunch today", "Zoë", "zoe@example.fr", "[]", "[]", "Junk",
     "2026-03-06T12:00:00+00:00", 0, 0, ""},
};

// Mailbox shared by the query cases. Rows are inserted directly, so columns that storing a message
// would derive, such as has_attachments, are set here by hand.
class SearchQueryMailbox : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    auto& c = db::get_conn();
    // The id is fixed at 1 because the folder, mail and draft rows below, and the assistant's
    // call, name account 1.
    c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'me@example.com', 'x')");
    // Only these two folders get a row. "in:sent" and "in:junk" need the special use to find their
    // folder, while "in:lists" must work from the mail's own folder name.
    c.run("INSERT INTO folders(account_id, name, special_use) VALUES(1, 'Sent Items', 'sent'), (1, 'Junk', 'junk')");
    long long uid = 0;
    for (const auto& m : MAILBOX) {
      c.run("INSERT INTO emails(account_id, folder, uid, subject, body_text, sender_name, sender_email, recipients, cc, "
            "date, date_sort, is_read, starred, category) VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {m.folder, ++uid, m.subject, m.body, m.sender_name, m.sender_email, m.to, m.cc, m.date_sort, m.date_sort,
             m.is_read, m.starred, m.category});
      // Read before the inserts further down move the last id.
      ids_[m.name] = c.last_insert_id();
    }
    c.run("UPDATE emails SET has_attachments = 1 WHERE id = ?", {ids_["contract"]});
    // 6 MiB lies between the two sizes the queries ask for: larger:5M finds it and larger:10m does
    // not.
    c.run("INSERT INTO attachments(email_id, filename, size, path) VALUES(?, '合同草案.pdf', ?, '/nonexistent')",
          {ids_["contract"], 6LL * 1024 * 1024});
    // Only a reply that was sent makes a mail answered. The draft still being edited, on "lunch",
    // must not count, so is:answered finds "report" alone.
    c.run("INSERT INTO user_drafts(account_id, mode, in_reply_to, status) VALUES(1, 'reply', ?, 'sent'), "
          "(1, 'reply', ?, 'editing')",
          {ids_["report"], ids_["lunch"]});
  }

  // Looks the ids up backwards in ids_. An id that is not in the mailbox is left out of the result
  // without an error.
  Names names_of(const std::vector<long long>& ids) const {
    Names out;
    for (long long id : ids) {
      for (const auto& [name, known] : ids_) {
        if (known == id) out.insert(name);
      }
    }
    return out;
  }

  Names list(const std::string& q) {
    EmailListQuery query;
    query.q = q;
    // The largest page, so that the matches fit on one page and can be compared with the total.
    query.limit = LIST_LIMIT_MAX;
    Json page = list_emails(query);
    std::vector<long long> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    // Compares against the vector and not the set of names, which would hide a row returned twice.
    EXPECT_EQ(page["total"].get<size_t>(), ids.size()) << q;
    return names_of(ids);
  }

  // Asks through the assistant's tool, as account 1. Even with the folder "all" it leaves out
  // Junk, unlike list().
  Names agent(const std::string& q) {
    Json out = agent::ops::search_emails(Json{{"q", q}, {"limit", 50}, {"folder", "all"}}, 1, {});
    std::vector<long long> ids;
    // An answer without "emails" is read as no results, so an error from the tool looks like an
    // empty set here.
    for (const auto& e : out.value("emails", Json::array())) ids.push_back(e["id"]);
    return names_of(ids);
  }

  // Row id of each mail by its short name, filled in SetUp.
  std::map<std::string, long long> ids_;
};

// The table also fixes how parts combine. OR binds tighter than the implied AND: "friday OR 会议
// -drinks" first gathers lunch, drinks and meeting, then removes drinks. An operator covers just
// the word or phrase attached to it, so in "subject:Friday lunch" the second word may be anywhere.
// "to:" does not look at cc. "after:" includes its day and "before:" does not: with 2026-03-02,
// lunch, sent that day, is found by the first only.
TEST_F(SearchQueryMailbox, EachQueryFindsItsMail) {
  struct Case {
    const char* q;
    // Compared as a set, so the order of results plays no part here.
    Names expected;
  } cases[] = {
      // Words are ANDed wherever they occur; phrases keep their words together.
      {"lunch friday", {"lunch", "drinks"}},
      {"LUNCH Friday", {"lunch", "drinks"}},
      {"合同 审阅", {"contract"}},
      {"合同 附件", {"contract"}},
      {"Loongson hotplug", {"loongson"}},
      {"\"on friday\"", {"lunch"}},
      {"\"lunch friday\"", {}},
      {"会议", {"meeting"}},  // simplified finds traditional
      {"开会 lunch", {"meeting"}},
      // Exclusion and OR.
      {"lunch -friday", {"meeting"}},
      {"-lunch -friday", {"contract", "loongson", "report"}},
      {"lunch -from:zoe", {"lunch", "meeting"}},
      {"hotplug OR 合同", {"loongson", "contract"}},
      {"friday OR 会议 -drinks", {"lunch", "meeting"}},
      {"is:starred OR is:answered", {"contract", "report"}},
      // Addresses and names.
      {"from:lina", {"lunch", "contract"}},
      {"from:李娜", {"contract"}},
      {"from:\"Huacai Chen\"", {"loongson"}},
      {"from:chenhc@lemote.com", {"loongson"}},
      {"chenhc@lemote.com", {"lunch", "contract", "loongson"}},  // sender and recipients
      {"to:chenhc@lemote.com", {"lunch"}},
      {"cc:chenhc", {"contract"}},
      {"to:lina", {}},
      {"cc:lina@example.com", {"report"}},
      {"subject:lunch", {"lunch"}},
      {"subject:合同", {"contract"}},
      {"subject:Friday lunch", {"lunch", "drinks"}},
      // Flags, attachments, folders.
      {"has:attachment", {"contract"}},
      {"filename:草案", {"contract"}},
      {"filename:PDF", {"contract"}},
      {"is:unread", {"lunch", "drinks"}},
      {"is:read", {"contract", "loongson", "report", "meeting"}},
      {"is:starred", {"contract"}},
      {"is:answered", {"report"}},
      {"is:unread lunch", {"lunch", "drinks"}},
      {"from:lina is:starred", {"contract"}},
      {"in:inbox", {"lunch", "contract"}},
      {"in:lists", {"loongson"}},
      {"in:archive", {"report"}},
      {"in:sent", {"meeting"}},
      {"in:已发送", {"meeting"}},
      {"in:junk", {"drinks"}},
      {"in:\"Sent Items\"", {"meeting"}},
      // Dates (local days), size, category.
      {"after:2026-03-02", {"lunch", "contract", "drinks"}},
      {"before:2026-03-02", {"loongson", "report", "meeting"}},
      {"after:2026/3/1 before:2026/3/3", {"lunch", "meeting"}},
      {"larger:5M", {"contract"}},
      {"larger:10m", {}},
      {"category:work", {"contract", "meeting"}},
      {"category:工作", {"contract", "meeting"}},
      {"category:个人 lunch", {"lunch"}},
      // Malformed input is searched as typed.
      {"\"page fault", {"report"}},
      {"http://lore", {"loongson"}},
      {"ps:", {"lunch"}},
      {"unknown:noon", {}},
      {"is:bogus", {}},
      {"after:2026-13-01", {}},
      {"larger:huge", {}},
      {"OR lunch OR", {"lunch", "meeting", "drinks"}},
      {"lunch OR OR friday", {"lunch", "meeting", "drinks"}},
      {"-", {"loongson"}},  // linux-mips@…
      {"\"\" lunch", {"lunch", "meeting", "drinks"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.q), c.expected) << c.q;
    // The assistant leaves out Junk and Trash unless asked for a folder.
    Names expected_agent = c.expected;
    // Only "drinks" lies in Junk, so it is the one name to take out. The test on the start of the
    // query is enough because the table has no "in:" further along.
    if (!std::string(c.q).starts_with("in:")) expected_agent.erase("drinks");
    EXPECT_EQ(agent(c.q), expected_agent) << "agent: " << c.q;
  }
  // The plain list does search Junk.
  EXPECT_EQ(list("lunch"), (Names{"lunch", "meeting", "drinks"}));
}

// Ranked on request: the message that is about the words comes first; equal
// scores keep the newer first; without the request the list stays newest first.
class SearchRanking : public test::DataDirTest {};

// The best match is also the oldest of the three that contain the words, so ranking and date order
// give opposite answers and cannot be mistaken for each other.
TEST_F(SearchRanking, RelevanceOnRequestNewestFirstOtherwise) {
  migrate();
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x', 'x')");
  // Leaves folder and is_read to the table's defaults. The sender is the same for all, which the
  // address query relies on.
  auto add = [&](long long uid, const char* subject, const char* body, const char* day) {
    c.run("INSERT INTO emails(account_id, uid, subject, body_text, sender_email, date_sort) VALUES(1, ?, ?, ?, "
          "'team@lists.example', ?)",
          {uid, subject, body, std::string(day) + "T12:00:00+00:00"});
    return c.last_insert_id();
  };
  long long strong = add(1, "Kernel panic on boot", "kernel panic after resume; the kernel panic repeats", "2024-01-01");
  // Same subject and body as weak_new, so the two score equally and only the date can order them.
  long long weak_old = add(2, "Weekly notes", "the kernel team met; no panic this week", "2024-02-01");
  long long weak_new = add(3, "Weekly notes", "the kernel team met; no panic this week", "2024-03-01");
  // Has neither word, so it must be absent from the "kernel panic" results although it is the
  // newest.
  long long other = add(4, "Unrelated", "nothing to see", "2024-04-01");
  // Returns a vector, because here the order itself is under test.
  auto order = [&](const std::string& q, bool ranked) {
    EmailListQuery query;
    query.q = q;
    query.by_relevance = ranked;
    Json page = list_emails(query);
    std::vector<long long> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    return ids;
  };
  EXPECT_EQ(order("kernel panic", true), (std::vector<long long>{strong, weak_new, weak_old}));
  EXPECT_EQ(order("kernel panic", false), (std::vector<long long>{weak_new, weak_old, strong}));
  // Only an address matches: no score tells them apart, so newest first.
  EXPECT_EQ(order("lists.example", true), (std::vector<long long>{other, weak_new, weak_old, strong}));
  // A query of flags alone has no words to score, so asking for relevance still gives newest
  // first.
  EXPECT_EQ(order("is:unread", true), (std::vector<long long>{other, weak_new, weak_old, strong}));
}

// A query is a list of clauses that must all hold, and a clause holds if one of its any_of atoms
// does. Without OR a clause has a single atom.
TEST(SearchQueryParse, ReadsOperatorsPhrasesAndOr) {
  // One line with a quoted value, an exclusion, an unknown operator, an OR and a quote that is
  // never closed.
  SearchQuery q = parse_search("from:\"Li Na\" -is:read  foo:bar　合同 OR \"a b");
  // Four clauses, as the OR joins its two sides into one. The test stops here on another count,
  // since the checks below index into them.
  ASSERT_EQ(q.clauses.size(), 4u);
  EXPECT_EQ(q.clauses[0].any_of[0].field, SearchField::from);
  EXPECT_EQ(q.clauses[0].any_of[0].value, "Li Na");
  // Exclusion belongs to the clause, not to the atom inside it.
  EXPECT_TRUE(q.clauses[1].excluded);
  EXPECT_EQ(q.clauses[1].any_of[0].kind, SearchAtom::Kind::flag);
  // An unknown operator stays part of the text, colon included.
  EXPECT_EQ(q.clauses[2].any_of[0].value, "foo:bar");
  EXPECT_EQ(q.clauses[2].any_of[0].kind, SearchAtom::Kind::text);
  ASSERT_EQ(q.clauses[3].any_of.size(), 2u);  // the ideographic space separates too
  EXPECT_EQ(q.clauses[3].any_of[0].value, "合同");
  // The open quote runs to the end of the input and still makes a phrase.
  EXPECT_EQ(q.clauses[3].any_of[1].value, "a b");
  EXPECT_TRUE(q.clauses[3].any_of[1].phrase);
  // Slashes become dashes and single digits are padded, giving the same form as the dates in the
  // table.
  EXPECT_EQ(parse_search("after:2026/12/1").clauses[0].any_of[0].value, "2026-12-01");
  // M stands for 1024 * 1024, so 5M is 5242880 bytes.
  EXPECT_EQ(parse_search("larger:5M").clauses[0].any_of[0].bytes, 5LL * 1024 * 1024);
  // Empty quotes and an OR with nothing beside it leave no clause behind.
  EXPECT_TRUE(parse_search("  \"\"  OR ").empty());
}

}  // namespace
