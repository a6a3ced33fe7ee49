// Search over stored mail: one- and two-character queries find exactly what
// the LIKE rule finds (with every list filter), traditional and simplified
// Chinese find each other, the passage around a hit, HTML-only messages, and
// the upgrade of a database indexed by an older version.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/text_search.hpp"
#include "store/email_list.hpp"
#include "store/match_passage.hpp"
#include "store/message_store.hpp"
#include "store/search_fill.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::store;

namespace {

using Ids = std::vector<long long>;

struct Row {
  std::string subject;
  std::string body;
  std::string sender_name;
  std::string sender_email;
};

// Mail that puts the short-query cases at every place that matters: the start,
// middle and very end of each column, columns shorter than three characters,
// characters outside the BMP, LIKE's special characters, letters whose case
// LIKE does not fold, and traditional and simplified forms.
const Row ROWS[] = {
    {"会议纪要", "明天开会讨论发票", "王小明", "wxm@example.cn"},
    {"Q3报价单 final", "请查收PDF附件", "", "sales@vendor.com"},
    {"Invoice ABC", "see the invoice", "Bob", "bob@example.com"},
    {"生日快乐🎉🎂", "𠮷野家 lunch", "", "friend@example.org"},
    {"结尾是ab", "最后是合同", "X", "x@y.z"},
    {"好", "", "王", "w@x"},
    {"100% done", "a_b and C:\\path", "", "pct@example.com"},
    {"École", "ÉCOLE über Σίσυφος", "Zoë", "zoe@example.fr"},
    {"自然療法", "發票已寄出", "陳先生", "chen@example.tw"},
    {"", "", "", ""},
    {"xy", "endxy", "na", "me"},
};

class EmailSearch : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x', 'x'), (2, 'b@x', 'x')");
  }

  long long add(const Row& r, long long n) {
    auto& c = db::get_conn();
    // Flags and filters vary with the row number, so every filter splits the rows.
    c.run("INSERT INTO emails(account_id, folder, uid, subject, body_text, sender_name, sender_email, recipients, "
          "date, date_sort, is_read, starred, has_attachments, category, archived_local) "
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {n % 2 + 1, n % 3 == 0 ? "Sent" : "INBOX", n, r.subject, r.body, r.sender_name, r.sender_email,
           n % 2 ? "[\"bob@example.com\"]" : "[]", "2024-01-" + std::to_string(10 + n) + "T09:00:00+08:00",
           "2024-01-" + std::to_string(10 + n) + "T01:00:00+00:00", n % 2, n % 3 == 1, n % 4 == 0,
           n % 2 ? "work" : "", n % 5 == 0});
    return c.last_insert_id();
  }
  void add_all() {
    long long n = 0;
    for (const auto& r : ROWS) add(r, ++n);
  }

  static Ids ids(const Json& page) {
    Ids out;
    for (const auto& item : page["items"]) out.push_back(item["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  Ids search(EmailListQuery q) {
    q.limit = LIST_LIMIT_MAX;
    Json page = list_emails(q);
    Ids out = ids(page);
    EXPECT_EQ(page["total"].get<long long>(), static_cast<long long>(out.size())) << q.q;
    return out;
  }
  // The rule: the text occurs in the subject, body, sender address or name,
  // or the recipients, by LIKE; `fold` compares the Chinese-folded texts.
  Ids rule(const std::string& q, const std::string& filter, bool fold) {
    std::string pattern = "%" + like_escape(fold ? db::fold_han(q) : q) + "%";
    std::string col = fold ? "fold_han(e.{})" : "e.{}";
    auto like = [&](const char* name) {
      std::string c = col;
      c.replace(c.find("{}"), 2, name);
      return c + " LIKE ?1 ESCAPE '\\'";
    };
    Ids out;
    db::get_conn().each("SELECT e.id FROM emails e WHERE (" + like("subject") + " OR " + like("body_text") + " OR " +
                            like("sender_email") + " OR " + like("sender_name") + " OR " + like("recipients") +
                            " OR " + like("cc") + ")" + filter + " ORDER BY e.id",
                        {pattern}, [&](const db::Row& r) {
                          out.push_back(r.integer("id"));
                          return true;
                        });
    return out;
  }
};

TEST_F(EmailSearch, ShortQueriesMatchTheLikeRuleUnderEveryFilter) {
  add_all();
  struct Filter {
    const char* name;
    void (*apply)(EmailListQuery&);
    const char* sql;
  } filters[] = {
      {"none", [](EmailListQuery&) {}, ""},
      {"account", [](EmailListQuery& q) { q.account_id = 2; }, " AND e.account_id = 2"},
      {"read", [](EmailListQuery& q) { q.is_read = true; }, " AND e.is_read = 1"},
      {"unstarred", [](EmailListQuery& q) { q.starred = false; }, " AND e.starred = 0"},
      {"attachments", [](EmailListQuery& q) { q.has_attachments = true; }, " AND e.has_attachments = 1"},
      {"category", [](EmailListQuery& q) { q.category = "work"; }, " AND e.category = 'work'"},
      {"sender", [](EmailListQuery& q) { q.sender = "example"; },
       " AND (e.sender_email LIKE '%example%' OR e.sender_name LIKE '%example%')"},
      {"recipient", [](EmailListQuery& q) { q.recipient = "bob@"; }, " AND e.recipients LIKE '%bob@%'"},
      {"after", [](EmailListQuery& q) { q.after = "2024-01-15"; }, " AND date(e.date_sort) >= '2024-01-15'"},
      {"before", [](EmailListQuery& q) { q.before = "2024-01-15"; }, " AND date(e.date_sort) <= '2024-01-15'"},
      // Folder scope and the archived mark do not apply to a search.
      {"folder", [](EmailListQuery& q) { q.folder = "Sent"; }, ""},
      {"archived", [](EmailListQuery& q) { q.archived = true; }, ""},
  };
  struct Case {
    std::string q;
    bool variant = false;  // traditional/simplified: only the folded rule finds it
  } cases[] = {
      {"会"}, {"会议"}, {"议纪"}, {"要"}, {"报价"}, {"Q3"}, {"q3"}, {"pd"}, {"PDF"}, {"F"}, {"f"},  // Chinese, mixed, case
      {"🎉"}, {"🎉🎂"}, {"🎂"}, {"𠮷"}, {"𠮷野"}, {"快乐"},                                      // outside the BMP
      {"ab"}, {"AB"}, {"合同"}, {"xy"}, {"同"}, {"y"}, {"me"}, {"e"},                          // ends of columns
      {"好"}, {"王"}, {"na"}, {"@"},                                                           // columns under 3 characters
      {"%"}, {"_"}, {"\\"}, {"0%"}, {"a_"}, {"\\p"}, {"%d"},                              // taken literally
      {"é"}, {"É"}, {"Éc"}, {"éc"}, {"ü"}, {"Ü"}, {"σ"}, {"Σ"}, {"ë"},                          // case LIKE does not fold
      {"療"}, {"疗", true}, {"療法"}, {"疗法", true}, {"發", true}, {"发", true}, {"发票", true}, {"發票", true},
      {"陳"}, {"陈", true},
  };
  for (const auto& f : filters) {
    for (const auto& c : cases) {
      EmailListQuery q;
      q.q = c.q;
      f.apply(q);
      Ids folded = rule(c.q, f.sql, true);
      EXPECT_EQ(search(q), folded) << "q=" << c.q << " filter=" << f.name;
      // Where no traditional form is involved the folded rule is today's rule.
      if (!c.variant) EXPECT_EQ(rule(c.q, f.sql, false), folded) << "q=" << c.q << " filter=" << f.name;
      if (c.variant && std::string(f.name) == "none") EXPECT_NE(rule(c.q, "", false), folded) << "q=" << c.q;
    }
  }
  // NUL never matches (no stored text holds one).
  EmailListQuery nul;
  nul.q = std::string("a\0", 2);
  EXPECT_TRUE(search(nul).empty());
  EXPECT_FALSE(rule("会", "", true).empty());  // the rule itself finds things
}

TEST_F(EmailSearch, LongerQueriesFoldChineseFormsAndLetterCase) {
  add_all();
  auto subjects = [&](const std::string& text) {
    EmailListQuery q;
    q.q = text;
    std::set<std::string> out;
    Json page = list_emails(q);
    for (const auto& item : page["items"]) out.insert(item["subject"]);
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(subjects("自然疗法"), (Set{"自然療法"}));
  EXPECT_EQ(subjects("自然療法"), (Set{"自然療法"}));
  EXPECT_EQ(subjects("发票已"), (Set{"自然療法"}));
  EXPECT_EQ(subjects("开会讨论發票"), (Set{"会议纪要"}));
  EXPECT_EQ(subjects("école"), (Set{"École"}));
  EXPECT_EQ(subjects("ÜBER"), (Set{"École"}));
  EXPECT_EQ(subjects("INVOICE"), (Set{"Invoice ABC"}));
  EXPECT_EQ(subjects("生日快乐🎉"), (Set{"生日快乐🎉🎂"}));
  EXPECT_EQ(subjects("wxm@example"), (Set{"会议纪要"}));
  EXPECT_EQ(subjects("100%"), (Set{"100% done"}));
  EXPECT_EQ(subjects("a_b"), (Set{"100% done"}));
  // Deleting mail takes it out of the index.
  db::get_conn().run("DELETE FROM emails WHERE subject = '自然療法'");
  EXPECT_EQ(subjects("自然疗法"), Set{});
  EXPECT_EQ(subjects("疗"), Set{});
  db::get_conn().exec("INSERT INTO emails_fts(emails_fts) VALUES('integrity-check')");
}

TEST_F(EmailSearch, PassageAroundTheFirstMatchInTheBody) {
  add({"周报", "上周完成：\n\n  数据库迁移、搜索索引；  本周计划：發票系统上线，然后休假。", "", "a@x"}, 1);
  add({"only the subject says 合同", "nothing here", "", "b@x"}, 2);
  auto first = [&](const std::string& text) {
    EmailListQuery q;
    q.q = text;
    return list_emails(q)["items"][0];
  };
  Json item = first("发票");  // found in its traditional form, shown as the mail has it
  EXPECT_EQ(item["match_passage"], (Json{{"before", "上周完成： 数据库迁移、搜索索引； 本周计划："},
                                         {"match", "發票"},
                                         {"after", "系统上线，然后休假。"}}));
  EXPECT_EQ(item["snippet"], "");  // the summary itself is unchanged (rows added without one)
  std::string long_body = std::string(500, 'x') + " KEY " + std::string(500, 'y');
  add({"long", long_body, "", "c@x"}, 3);
  item = first("key");
  EXPECT_EQ(item["match_passage"]["match"], "KEY");
  EXPECT_EQ(item["match_passage"]["before"], std::string(PASSAGE_BEFORE_CHARS - 1, 'x') + " ");
  EXPECT_EQ(item["match_passage"]["after"], " " + std::string(PASSAGE_AFTER_CHARS - 1, 'y'));
  EXPECT_FALSE(first("合同").contains("match_passage"));  // only in the subject
  EmailListQuery none;
  Json page = list_emails(none);
  ASSERT_EQ(page["items"].size(), 2u);  // the third is in Sent
  for (const auto& i : page["items"]) EXPECT_FALSE(i.contains("match_passage"));
}

TEST_F(EmailSearch, HtmlOnlyMailHasTextSnippetAndIsFound) {
  mail::ParsedMessage m;
  m.uid = 7;
  m.subject = "Newsletter";
  m.sender_email = "news@shop.example";
  m.body_html = "<html><body><p>本周<b>特价</b>商品</p><p>Unsubscribe&nbsp;here</p></body></html>";
  long long id = store_message(1, "INBOX", m).id;
  auto row = db::get_conn().one("SELECT body_text, snippet FROM emails WHERE id = ?", {id});
  EXPECT_EQ(row->text("body_text"), "本周特价商品\nUnsubscribe here");
  EXPECT_EQ(row->text("snippet"), "本周特价商品 Unsubscribe here");
  for (std::string text : {"特价", "价", "周特价", "unsubscribe"}) {
    EmailListQuery q;
    q.q = text;
    EXPECT_EQ(ids(list_emails(q)), Ids{id}) << text;
  }
}

// A database indexed by the older version: searches keep working on the older
// index while the new one is filled; afterwards HTML-only mail has its text and
// is found, mail stored or deleted during the fill is right, and the index is
// sound.
class SearchUpgrade : public test::DataDirTest {};

TEST_F(SearchUpgrade, FillsInChunksBesideTheOlderIndex) {
  std::vector<db::Migration> older;
  for (const auto& m : db::migration_list()) {
    if (m.version <= 28) older.push_back(m);
  }
  db::run_migrations(older);
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x', 'x')");
  const long long count = SEARCH_FILL_CHUNK * 2 + 17;
  for (long long n = 1; n <= count; ++n) {
    bool html_only = n % 3 == 0;
    c.run("INSERT INTO emails(account_id, uid, subject, body_text, body_html, date_sort) VALUES(1, ?, ?, ?, ?, ?)",
          {n, "mail " + std::to_string(n), html_only ? "" : "正文 text " + std::to_string(n),
           html_only ? "<p>网页<i>正文</i> html " + std::to_string(n) + "</p>" : "",
           "2024-01-01T00:00:00+00:00"});
  }
  db::run_migrations();
  ASSERT_TRUE(db::search_index_pending(c));
  auto total = [](const std::string& text) {
    EmailListQuery q;
    q.q = text;
    return list_emails(q)["total"].get<long long>();
  };
  EXPECT_EQ(total("正文 text"), count - count / 3);  // the older index
  EXPECT_EQ(total("正文"), count - count / 3);       // the LIKE rule
  EXPECT_EQ(total("网页正文"), 0);

  // Changes while the fill has not reached them.
  c.run("DELETE FROM emails WHERE uid IN (1, ?)", {count});
  mail::ParsedMessage late;
  late.uid = 100000;
  late.subject = "late";
  late.body_html = "<p>网页正文 late</p>";
  store_message(1, "INBOX", late);
  store::fill_search_index();
  EXPECT_FALSE(db::search_index_pending(c));
  long long html_rows = c.scalar("SELECT COUNT(*) FROM emails WHERE body_html != ''").value_or(0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails WHERE body_html != '' AND body_text LIKE '网页正文 html %'"),
            html_rows - 1);
  EXPECT_EQ(total("网页正文"), html_rows);
  EXPECT_EQ(total("正文"), count - 1);
  EXPECT_EQ(total("late"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails WHERE body_html != '' AND snippet = ''"), 0);
  c.run("DELETE FROM emails WHERE uid = 100000");
  EXPECT_EQ(total("网页正文"), html_rows - 1);
  c.exec("INSERT INTO emails_fts(emails_fts) VALUES('integrity-check')");
  EXPECT_FALSE(c.scalar("SELECT 1 FROM sqlite_master WHERE name LIKE 'emails_fts_next%'").has_value());
}

TEST_F(SearchUpgrade, RecipientsJoinTheIndexInTheBackground) {
  std::vector<db::Migration> older;
  for (const auto& m : db::migration_list()) {
    if (m.version <= 32) older.push_back(m);
  }
  db::run_migrations(older);
  auto& c = db::get_conn();
  // The index as that version wrote it: no recipients.
  c.exec(R"SQL(
    DROP TRIGGER emails_fts_ai; DROP TRIGGER emails_fts_ad; DROP TABLE emails_fts;
    CREATE VIRTUAL TABLE emails_fts USING fts5(subject, sender_text, body_text, content='', columnsize=0,
                                               tokenize='velmo_trigram');
    CREATE TRIGGER emails_fts_ai AFTER INSERT ON emails BEGIN
      INSERT INTO emails_fts(rowid, subject, sender_text, body_text)
      VALUES (new.id, new.subject, new.sender_name || ' ' || new.sender_email, new.body_text);
    END;
    CREATE TRIGGER emails_fts_ad AFTER DELETE ON emails BEGIN
      INSERT INTO emails_fts(emails_fts, rowid, subject, sender_text, body_text)
      VALUES ('delete', old.id, old.subject, old.sender_name || ' ' || old.sender_email, old.body_text);
    END;)SQL");
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x', 'x')");
  auto add = [&](long long uid, const char* to, const char* cc, const char* body) {
    c.run("INSERT INTO emails(account_id, uid, subject, body_text, recipients, cc, date_sort) "
          "VALUES(1, ?, 'hi', ?, ?, ?, '2024-01-01T00:00:00+00:00')",
          {uid, body, to, cc});
  };
  add(1, R"(["chenhc@lemote.com", "x@y"])", "[]", "patch");
  add(2, "[]", R"(["Chenhc@Lemote.com"])", "patch");
  add(3, "[]", "[]", "patch by chenhc@lemote.com");
  add(4, "not json", "[]", "patch");
  db::run_migrations();
  ASSERT_TRUE(db::search_index_pending(c));
  auto total = [](const std::string& text) {
    EmailListQuery q;
    q.q = text;
    return list_emails(q)["total"].get<long long>();
  };
  EXPECT_EQ(total("chenhc@lemote.com"), 1);  // the older index: bodies only
  EXPECT_EQ(total("to:chenhc"), 1);          // the stored lists, by LIKE
  EXPECT_EQ(total("cc:chenhc"), 1);
  add(5, R"(["chenhc@lemote.com"])", "[]", "late");  // stored during the fill
  store::fill_search_index();
  ASSERT_FALSE(db::search_index_pending(c));
  EXPECT_EQ(total("chenhc@lemote.com"), 4);
  EXPECT_EQ(total("to:chenhc@lemote.com"), 2);
  EXPECT_EQ(total("cc:chenhc@lemote.com"), 1);
  EXPECT_EQ(total("to:x@y patch"), 1);
  EXPECT_EQ(total("patch -cc:lemote"), 3);
  c.run("DELETE FROM emails WHERE uid IN (1, 4)");
  EXPECT_EQ(total("to:chenhc@lemote.com"), 1);
  c.exec("INSERT INTO emails_fts(emails_fts) VALUES('integrity-check')");
}

}  // namespace
