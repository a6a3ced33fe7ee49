// The read tools over a small mailbox: search conditions, caps and order,
// reading a message, folders, contacts, the overview, skills, templates and
// signatures, and their summaries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "agent/skills.hpp"
#include "db/settings.hpp"
#include "unit/agent/agent_fixture.hpp"

using namespace velmo;
using namespace velmo::agent;

namespace {

// Seeds a small mailbox, runs the read tools through execute and compares ids, counts and texts,
// with summarize_result checked on the same answers. The two helpers serve the search test: one
// runs search_emails for account 1, the other reduces the answer to ids in the order returned, so
// those comparisons check sorting as well as matching. Rows of a second account sit beside the
// first in several tests to show that the scope, not the query, keeps them out.
class ReadTools : public test::AgentTest {
 protected:
  std::vector<long long> ids(const Json& r) {
    std::vector<long long> out;
    for (const auto& e : r.value("emails", Json::array())) out.push_back(e["id"]);
    return out;
  }
  Json search(Json args, Scope scope = {1}) { return execute("search_emails", args, 1, scope); }
};

TEST_F(ReadTools, SearchConditionsAndOrder) {
  // The time is one minute before midnight, so a date_to of the same day finds this mail only if
  // the whole day is included.
  long long a = add_email(1, "abc 报价单", "sales@vendor.example", "请查收报价", "INBOX", "2026-09-15T23:59:00+00:00");
  long long b = add_email(1, "周会", "ab@team.example", "议程", "Archived", "2026-09-14T08:00:00+00:00", 1);
  long long junk = add_email(1, "ab 中奖", "spam@x.example", "ab", "Junk", "2026-09-13T08:00:00+00:00");
  long long quote = add_email(1, "He said \"hi\" there", "q@x.example", "", "INBOX", "2026-09-12T08:00:00+00:00");
  long long other = add_email(2, "abc 工作", "boss@corp.example", "", "INBOX", "2026-09-16T08:00:00+00:00");
  long long undated = add_email(1, "ab 无日期", "n@x.example", "", "INBOX", "");
  // A mail without a date still turns up in a search, after the dated ones, but drops out as soon
  // as a date bound is set.
  db::get_conn().run("UPDATE emails SET date = NULL, date_sort = NULL WHERE id = ?", {undated});
  db::get_conn().run("UPDATE emails SET sender_name = 'Abby' WHERE id = ?", {quote});

  // Two characters: substring of subject, body and sender address, not the name.
  EXPECT_EQ(ids(search({{"q", "ab"}})), (std::vector<long long>{a, b, undated}));
  // Three or more: the full-text index; quotes inside stay one phrase.
  EXPECT_EQ(ids(search({{"q", "abc"}})), (std::vector<long long>{a}));
  EXPECT_EQ(ids(search({{"q", "\"hi\""}})), (std::vector<long long>{quote}));
  // Even "all" leaves Junk out; it has to be asked for by name, as in the next check.
  EXPECT_EQ(ids(search({{"folder", "all"}, {"q", "ab"}})), (std::vector<long long>{a, b, undated}));
  EXPECT_EQ(ids(search({{"folder", "Junk"}})), (std::vector<long long>{junk}));
  // False is a condition of its own, asking for mail already read, and not the same as leaving
  // unread out.
  EXPECT_EQ(ids(search({{"unread", false}})), (std::vector<long long>{b}));
  EXPECT_EQ(ids(search({{"date_to", "2026-09-15"}, {"date_from", "2026-09-14"}})), (std::vector<long long>{a, b}));
  EXPECT_EQ(ids(search({{"date_from", "2026-09-15"}})), (std::vector<long long>{a}));
  EXPECT_EQ(ids(search({{"q", "abc"}}, {1, 2})), (std::vector<long long>{other, a}));
  // The sender filter, unlike q, also looks at the name and ignores case: abb finds Abby.
  EXPECT_EQ(ids(search({{"sender", "abb"}})), (std::vector<long long>{quote}));
  // The percent sign is matched as a plain character. Taken as an SQL wildcard it would return the
  // whole mailbox.
  EXPECT_EQ(ids(search({{"sender", "%"}})), (std::vector<long long>{}));
  // A null argument counts as not given, so it adds no condition.
  EXPECT_EQ(ids(search({{"needs_reply", nullptr}, {"q", "abc"}})), (std::vector<long long>{a}));

  Json none = search({{"q", "不存在的词"}});
  EXPECT_EQ(none["count"], 0);
  // The hint says that no hit is a normal outcome, so the model does not take it for a failure.
  EXPECT_TRUE(none["hint"].get<std::string>().starts_with("未命中。0 结果是正常结论"));
  EXPECT_EQ(summarize_result("search_emails", none), "搜索到 0 封");
  Json hit = search({{"q", "abc"}});
  EXPECT_EQ(hit["emails"][0], (Json{{"id", a}, {"subject", "abc 报价单"}, {"from", "sales@vendor.example"},
                                    {"date", "2026-09-15T23:59:00+00:00"}, {"snippet", "请查收报价"}, {"unread", true}}));
}

// A reply draft needs the conversation: oldest first, the user's own reply
// from Sent in place, deleted copies and other accounts' mail left out.
TEST_F(ReadTools, ReadThreadGivesTheConversationOldestFirst) {
  long long a = add_email(1, "合同", "li@x.example", "第一稿", "INBOX", "2026-09-01T08:00:00+00:00");
  long long b = add_email(1, "Re: 合同", "me@x.example", "已阅", "Sent", "2026-09-02T08:00:00+00:00");
  long long trashed = add_email(1, "Re: 合同", "li@x.example", "删掉的", "Trash", "2026-09-03T08:00:00+00:00");
  long long other = add_email(2, "Re: 合同", "x@x.example", "别的账号", "INBOX", "2026-09-04T08:00:00+00:00");
  // The foreign mail gets the same thread id as well, so the thread alone cannot keep it out; the
  // account has to.
  for (long long id : {a, b, trashed, other}) db::get_conn().run("UPDATE emails SET thread_id = 5 WHERE id = ?", {id});
  db::get_conn().run("INSERT INTO folders(account_id, name, special_use) VALUES(1, 'Trash', 'trash')");

  // Asks from the reply, not from the first mail, and still expects the conversation from its
  // start.
  Json r = execute("read_thread", {{"email_id", b}}, 1, Scope{1});
  ASSERT_EQ(r["count"], 2) << r.dump();
  EXPECT_EQ(r["messages"][0]["id"], a);
  EXPECT_EQ(r["messages"][1]["body"], "已阅");
  EXPECT_TRUE(execute("read_thread", {{"email_id", other}}, 1, Scope{1}).contains("error"));
}

TEST_F(ReadTools, ListCapsAndArchivedLocalMail) {
  // Sixty mails exceed the largest cap, so the number returned shows the cap and not the size of
  // the mailbox. Days run from 01 to 28, with a zero put before those below 10: i = 8 gives 09 and
  // i = 9 gives 10.
  for (int i = 0; i < 60; ++i) add_email(1, "n" + std::to_string(i), "x@y.example", "body", "INBOX",
                                         "2026-08-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1));
  long long hidden = add_email(1, "待归档", "x@y.example");
  // The mail stays in its folder and is marked by this flag alone, which must be enough to hide it
  // from both lists.
  db::get_conn().run("UPDATE emails SET archived_local = 1 WHERE id = ?", {hidden});
  struct Case {
    const char* tool;
    Json args;
    size_t want;
  };
  // A limit that is absent, zero or negative falls back to 10. One that is too large is lowered to
  // the tool's own cap, 50 for a search and 20 for the recent list.
  const Case cases[] = {
      {"search_emails", Json::object(), 10}, {"search_emails", Json{{"limit", 0}}, 10},
      {"search_emails", Json{{"limit", 100}}, 50}, {"search_emails", Json{{"limit", -3}}, 10},
      {"list_recent_emails", Json{{"limit", 100}}, 20}, {"list_recent_emails", Json::object(), 10},
  };
  for (const auto& c : cases) {
    Json r = execute(c.tool, c.args, 1, Scope{1});
    EXPECT_EQ(r["emails"].size(), c.want) << c.tool << c.args.dump();
    for (const auto& e : r["emails"]) EXPECT_NE(e["id"], hidden);
  }
  Json recent = execute("list_recent_emails", Json::object(), 1, Scope{1});
  EXPECT_FALSE(recent["emails"][0].contains("snippet"));
  EXPECT_EQ(summarize_result("list_recent_emails", recent), "最近 10 封");
  for (int i = 0; i < 20; ++i)
    db::get_conn().run("INSERT INTO contacts(email, name, use_count) VALUES(?, '', ?)", {"c" + std::to_string(i) + "@x", i});
  Json contacts = execute("list_contacts", Json::object(), 1, Scope{1});
  EXPECT_EQ(contacts["count"], 15);
  // Use counts run from 0 to 19 and 15 contacts are returned, most used first, so c19 leads.
  EXPECT_EQ(contacts["contacts"][0]["email"], "c19@x");
}

TEST_F(ReadTools, ReadEmailFallsBackToHtmlAndHonoursTheLimit) {
  long long id = add_email(1, "网页信", "news@x.example", "");
  // With an empty text body the HTML is what gets read, so a mail sent as HTML alone does not
  // appear blank.
  db::get_conn().run("UPDATE emails SET body_html = '<p>第一段</p><p>第二段</p>' WHERE id = ?", {id});
  Json r = execute("read_email", Json{{"email_id", id}}, 1, Scope{1});
  EXPECT_NE(r["body"].get<std::string>().find("第一段"), std::string::npos);
  EXPECT_EQ(summarize_result("read_email", r), "完成");
  long long long_id = add_email(1, "长信", "x@y.example", std::string(5000, 'x'));
  // Of 5000 characters 3000 are returned by default, and the setting saved next lowers that to 500
  // at once. The body is ASCII, so size() counts characters here.
  EXPECT_EQ(execute("read_email", Json{{"email_id", long_id}}, 1, Scope{1})["body"].get<std::string>().size(), 3000u);
  db::set_setting("read_email_max_chars", 500);
  EXPECT_EQ(execute("read_email", Json{{"email_id", long_id}}, 1, Scope{1})["body"].get<std::string>().size(), 500u);
}

TEST_F(ReadTools, OverviewFoldersSkillsTemplatesSignatures) {
  add_email(1, "a", "x@y", "", "INBOX", "2026-01-01", 0, "[]", "work");
  add_email(1, "b", "x@y", "", "INBOX", "2026-01-01", 1, "[]", "");
  long long reply = add_email(1, "c", "x@y", "", "Archived", "2026-01-01", 1);
  db::get_conn().run("UPDATE emails SET needs_reply = 1 WHERE id = ?", {reply});
  add_email(2, "d", "x@y");
  add_draft(1, "x@y");
  Json stats = execute("digest_stats", Json::object(), 1, Scope{1});
  // The inbox total, the unread count and the categories cover account 1's two INBOX mails, the
  // empty category being shown as 未分类. The mail awaiting a reply is counted although it lies in
  // Archived, and account 2's mail appears nowhere.
  EXPECT_EQ(stats.dump(), Json::parse(R"({"收件箱邮件数": 2, "未读": 1, "待回复": 1, "待审草稿": 1, "分类分布": {"work": 1, "未分类": 1}})").dump());

  db::get_conn().run("INSERT INTO folders(account_id, name) VALUES(1, 'INBOX'), (1, 'Archived')");
  EXPECT_EQ(execute("list_folders", Json::object(), 1, Scope{1})["folders"], Json::parse(R"(["Archived", "INBOX"])"));
  // One account in scope gives a plain list of folders, sorted by name; two give an entry for each
  // account, even for one with no folders.
  Json both = execute("list_folders", Json::object(), 1, Scope{1, 2});
  ASSERT_EQ(both["accounts"].size(), 2u);
  EXPECT_EQ(both["accounts"][1], (Json{{"account_id", 2}, {"account", "work@corp.example"}, {"folders", Json::array()}}));

  Json skill = execute("read_skill", Json{{"name", "inbox_sweep"}}, 1, Scope{1});
  EXPECT_EQ(skill["title"], "批量归档策略");
  EXPECT_EQ(skill["content"], std::string(find_skill("inbox_sweep")->content));
  EXPECT_TRUE(skill["content"].get<std::string>().starts_with("# 批量归档策略技能\n\n目标："));
  EXPECT_EQ(execute("read_skill", Json{{"name", "x"}}, 1, Scope{1})["error"],
            "未知技能 x，可用：weekly_report、follow_up、inbox_sweep、expense_collect");

  // The entry that is not an object is skipped, and the template without content is listed with an
  // empty one, so a damaged setting does not break the tool.
  db::set_setting("compose_templates", Json::parse(R"([{"id": "t1", "name": "报价"}, "junk"])"));
  Json templates = execute("list_templates", Json::object(), 1, Scope{1});
  EXPECT_EQ(templates, Json::parse(R"({"templates": [{"id": "t1", "name": "报价", "content": ""}]})"));
  EXPECT_EQ(summarize_result("list_templates", templates), "共 1 个写信模板");
  db::set_setting("compose_signatures", Json::parse(R"([{"account_id": 2, "content": "--"}, {"account_id": 9}])"));
  Json sigs = execute("list_signatures", Json::object(), 1, Scope{1});
  EXPECT_EQ(sigs["signatures"][0]["account"], "work@corp.example");
  // When no address is found for the account, the label is built from its id.
  EXPECT_EQ(sigs["signatures"][1]["account"], "账号9");
  EXPECT_EQ(summarize_result("list_signatures", sigs), "共 2 条签名档");
  EXPECT_EQ(summarize_result("list_memory", execute("list_memory", Json::object(), 1, Scope{1})), "共 0 条长期偏好");
}

TEST_F(ReadTools, OverviewOfAnEmptyScopeIsZero) {
  add_email(1, "a", "x@y");
  // An empty scope must count nothing. Dropping the account condition instead would report the
  // mail just added to account 1.
  Json stats = execute("digest_stats", Json::object(), 0, Scope{});
  EXPECT_EQ(stats["收件箱邮件数"], 0);
  EXPECT_EQ(stats["分类分布"], Json::object());
}

}  // namespace
