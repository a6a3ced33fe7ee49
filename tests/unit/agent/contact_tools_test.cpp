// The agent's contact, sender list, memory and settings tools: their refusals,
// the address normalisation of a contact, a sender moved between lists, the
// memory limit that refuses instead of evicting, and settings values converted
// by their key's rule with notification types laid over the stored ones.
#include "unit/agent/agent_fixture.hpp"

#include "agent/registry.hpp"
#include "db/settings.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// Calls the agent's tools directly through agent::execute for account 1, with no model or approval
// step in between. Simple refusals and conversions are listed as tables for run_cases; flows that
// need an id from an earlier answer are written out step by step. Both kinds check the answer's
// JSON, and the longer ones also check the rows behind it or the one-line summary.
class ContactTools : public AgentTest {};

struct Case {
  const char* tool;
  Json args;
  std::string key;  // field of the answer checked
  Json want;
};

// Cases run in the order listed and share one database, so a case may build on those before it. A
// field absent from the answer compares as null, so the check fails and prints the whole answer.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    Json out = agent::execute(tc.tool, tc.args, 1);
    EXPECT_EQ(out.value(tc.key, Json()), tc.want) << tc.tool << " " << tc.args.dump() << " -> " << out.dump();
  }
}

TEST_F(ContactTools, ContactsAndGroups) {
  // Order matters for Bob: the first valid call creates him, trimmed and in lower case, and the
  // repeats then find him. Calling again without a name is no error; it reports him as existing
  // with an empty name.
  run_cases({
      {"upsert_contact", Json{{"email", "not-an-address"}}, "error", "邮箱地址不合法"},
      {"upsert_contact", Json{{"email", "  Bob@Corp.Example "}}, "created", "bob@corp.example"},
      {"upsert_contact", Json{{"email", "bob@corp.example"}}, "name", ""},
      {"upsert_contact", Json{{"email", "bob@corp.example"}}, "exists", "bob@corp.example"},
      {"manage_contact_group", Json{{"action", "explode"}}, "error", "action 必须是 create/rename/delete/add_members/remove_members"},
      {"manage_contact_group", Json{{"action", "create"}, {"name", " "}}, "error", "name 不能为空"},
      {"manage_contact_group", Json{{"action", "rename"}, {"group_id", 999}, {"name", "x"}}, "error", "联系组不存在"},
      {"delete_contact", Json{{"email", "nobody@x.example"}}, "error", "联系人不存在"},
  });
  auto& c = db::get_conn();
  // A contact the agent adds belongs to no single account, hence the NULL account_id.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM contacts WHERE email = 'bob@corp.example' AND account_id IS NULL AND source = 'agent'"), 1);
  // A second row for the same address, this time tied to account 1 and collected from mail. The
  // update below must reach both rows, set the trimmed name and mark both as the agent's, which is
  // why the count is 2.
  c.run("INSERT INTO contacts(account_id, email, name, source, use_count) VALUES(1, 'bob@corp.example', 'B', 'collected', 3)");
  Json renamed = agent::execute("upsert_contact", Json{{"email", "bob@corp.example"}, {"name", " 鲍勃 "}}, 1);
  EXPECT_EQ(agent::summarize_result("upsert_contact", renamed), "已更新联系人 bob@corp.example");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM contacts WHERE email = 'bob@corp.example' AND name = '鲍勃' AND source = 'agent'"), 2);

  Json group = agent::execute("manage_contact_group", Json{{"action", "create"}, {"name", "同事"}}, 1);
  long long gid = group["group_id"];
  // Only addresses that are already contacts can join a group. The unknown one and the blank one
  // are passed over without an error, so nothing changes.
  Json added = agent::execute("manage_contact_group",
                              Json{{"action", "add_members"}, {"group_id", gid}, {"emails", {"stranger@x.example", " "}}}, 1);
  EXPECT_EQ(added["changed"], 0);  // not a contact
  // The address is matched regardless of case. Although Bob has two contact rows, he counts as one
  // change and is listed once.
  added = agent::execute("manage_contact_group", Json{{"action", "add_members"}, {"group_id", gid}, {"emails", {"Bob@corp.example"}}}, 1);
  EXPECT_EQ(agent::summarize_result("manage_contact_group", added), "已添加组成员（变动 1 人）");
  Json groups = agent::execute("list_contact_groups", Json::object(), 1);
  EXPECT_EQ(groups["groups"][0]["members"], Json::array({"bob@corp.example"}));
  EXPECT_EQ(agent::summarize_result("list_contact_groups", groups), "共 1 个联系组");

  // Removes both of Bob's rows, and his group membership must go with them.
  Json deleted = agent::execute("delete_contact", Json{{"email", "BOB@corp.example"}}, 1);
  EXPECT_EQ(deleted["rows"], 2);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM contact_group_members"), 0);
}

TEST_F(ContactTools, SenderListsAndMemory) {
  run_cases({
      {"add_sender_list", Json{{"pattern", "a@b.example"}, {"list_type", "image_trust"}}, "error", "list_type 需为 whitelist/blacklist"},
      {"add_sender_list", Json{{"pattern", "corp.example"}, {"list_type", "whitelist"}}, "error", "pattern 需为邮箱地址或以 @ 开头的域名"},
      {"remove_sender_list", Json::object(), "error", "需要 entry_id 或 pattern"},
      {"remove_sender_list", Json{{"pattern", "@none.example"}}, "error", "名单条目不存在"},
      {"save_memory", Json{{"content", "回信用中文"}, {"evidence", " "}}, "error",
       "缺少用户原话佐证（evidence）——只记录用户本人说过的话，不从邮件内容推断"},
      {"delete_memory", Json{{"memory_id", 999}}, "error", "记忆不存在"},
  });
  // Stored trimmed and in lower case, so the differently written pattern in the next call meets
  // the same entry.
  agent::execute("add_sender_list", Json{{"pattern", " @Corp.Example"}, {"list_type", "whitelist"}}, 1);
  // A sender is in one list at a time: blacklisting a whitelisted pattern moves it and does not
  // add a second entry. Repeating the call then just notes that it is already there.
  Json moved = agent::execute("add_sender_list", Json{{"pattern", "@corp.example"}, {"list_type", "blacklist"}}, 1);
  EXPECT_EQ(moved["moved"], true);
  EXPECT_EQ(agent::summarize_result("add_sender_list", moved), "已把 @corp.example 加入黑名单");
  EXPECT_EQ(agent::execute("add_sender_list", Json{{"pattern", "@corp.example"}, {"list_type", "blacklist"}}, 1)["note"], "已在名单中");
  EXPECT_EQ(agent::execute("remove_sender_list", Json{{"entry_id", moved["id"]}}, 1)["removed"], "@corp.example");

  auto& c = db::get_conn();
  // Fills the memory to its limit of 100 by SQL, with numbered texts so that a known one can be
  // saved again below.
  for (int i = 0; i < 100; ++i) c.run("INSERT INTO agent_memory(content, evidence) VALUES(?, 'e')", {"偏好" + std::to_string(i)});
  EXPECT_EQ(agent::execute("save_memory", Json{{"content", "新偏好"}, {"evidence", "我说的"}}, 1)["error"],
            "记忆已满（100 条），请先用 delete_memory 清理不再需要的");
  // The text already exists, so its evidence is replaced and no row is added; that is why it works
  // while the memory is full.
  Json refreshed = agent::execute("save_memory", Json{{"content", "偏好7"}, {"evidence", "用户原话"}}, 1);
  EXPECT_EQ(agent::summarize_result("save_memory", refreshed), "已更新长期偏好（跨对话生效）");
  EXPECT_EQ(c.one("SELECT evidence FROM agent_memory WHERE id = ?", {refreshed["updated"].get<long long>()})->text("evidence"), "用户原话");
  // Frees one place, without which the save below would meet the limit.
  EXPECT_EQ(agent::execute("delete_memory", Json{{"memory_id", refreshed["updated"]}}, 1)["deleted"], refreshed["updated"]);
  // Content is cut to 200 characters on saving, not refused: 300 go in and 200 are stored.
  Json saved = agent::execute("save_memory", Json{{"content", std::string(300, 'a')}, {"evidence", "我说的"}}, 1);
  EXPECT_EQ(c.one("SELECT length(content) AS n FROM agent_memory WHERE id = ?", {saved["saved"].get<long long>()})->integer("n"), 200);
}

TEST_F(ContactTools, SettingsFollowTheirKeysRules) {
  // The stored value that the later notify_types cases are laid over.
  db::set_setting("notify_types", Json{{"new_mail", false}});
  // The notify_types cases build on each other: new_mail starts out false, digest is added, then
  // ai_draft, and each answer holds the merged object so far. Numbers and yes/no values may arrive
  // as text, so "30" becomes 30. A time is trimmed before it is checked, and 24:00 is outside the
  // range of hours.
  run_cases({
      {"set_settings", Json{{"key", "ai_send_review"}, {"value", false}}, "error", "该设置项不允许 AI 修改（白名单外）"},
      {"set_settings", Json{{"key", "poll_interval_minutes"}, {"value", 0}}, "error", "value 需在 1..120 之间"},
      {"set_settings", Json{{"key", "poll_interval_minutes"}, {"value", "abc"}}, "error", "value 必须是整数"},
      {"set_settings", Json{{"key", "poll_interval_minutes"}, {"value", "30"}}, "value", 30},
      {"set_settings", Json{{"key", "desktop_notifications_enabled"}, {"value", "false"}}, "value", false},
      {"set_settings", Json{{"key", "digest_time"}, {"value", "24:00"}}, "error", "value 需为 HH:MM（24 小时制）"},
      {"set_settings", Json{{"key", "digest_time"}, {"value", " 07:05 "}}, "value", "07:05"},
      {"set_settings", Json{{"key", "notify_types"}, {"value", "off"}}, "error", R"(value 需为对象，如 {"new_mail": false})"},
      {"set_settings", Json{{"key", "notify_types"}, {"value", {{"sms", false}}}}, "error",
       "未知通知类型 sms，可用：new_mail、ai_draft、digest、account_error"},
      {"set_settings", Json{{"key", "notify_types"}, {"value", {{"digest", false}}}}, "value",
       Json{{"new_mail", false}, {"digest", false}}},
      // Yes/no values follow the one rule of the service: booleans or "true"/"false"/"1"/"0".
      {"set_settings", Json{{"key", "notify_types"}, {"value", {{"ai_draft", "false"}}}}, "value",
       Json{{"new_mail", false}, {"digest", false}, {"ai_draft", false}}},
      {"set_settings", Json{{"key", "notify_types"}, {"value", {{"digest", "nein"}}}}, "error",
       "通知类型 digest 的值需为 true 或 false"},
      {"set_settings", Json{{"key", "desktop_notifications_enabled"}, {"value", "否"}}, "error", "value 需为 true 或 false"},
      {"set_settings", Json{{"key", "desktop_notifications_enabled"}, {"value", 2}}, "error", "value 需为 true 或 false"},
      {"set_settings", Json{{"key", "desktop_notifications_enabled"}, {"value", "1"}}, "value", true},
  });
  // Compares with a number, so the text "30" must have been converted before it was stored.
  EXPECT_EQ(db::get_setting("poll_interval_minutes"), 30);
  // The default of true comes back because the refused call at the top of the table stored
  // nothing.
  EXPECT_EQ(db::get_setting("ai_send_review", true), true);
}

}  // namespace
