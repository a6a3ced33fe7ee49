// The audit trail: approval reasons in their order, approval details, daily
// counts, deciding, undo (including a moved message whose row is gone),
// deleting and clearing records.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "agent/actions.hpp"
#include "agent/registry.hpp"
#include "unit/agent/agent_fixture.hpp"

using namespace velmo;
using namespace velmo::agent;

namespace {

// Takes agent write actions through their whole life in the ai_actions table: whether a call needs
// approval, what the approver is shown, the decision, the undo and the clean-up. Tests that decide
// something propose it with record_action and pass the returned id to execute_action; tests of
// counting, undo and clearing insert rows by SQL, since they need a status, age or undo data set
// in advance. Outcomes are mostly checked twice, in the returned JSON and in the stored row.
// Accounts 1 and 2 come from the base fixture with every grant on, and a test narrows them by
// updating ai_grants.
class Actions : public test::AgentTest {
 protected:
  // Returns the record id that execute_action takes. Nothing is validated or run at this point,
  // which is why unknown tools and incomplete arguments can be proposed below.
  long long pending(const std::string& tool, Json args, std::optional<long long> account = 1) {
    ActionRecord r;
    r.account_id = account;
    r.tool = tool;
    r.args = std::move(args);
    r.mode = "approval";
    return record_action(r);
  }
  // Queries afresh on each call, so a test sees the status left by the step just before. The
  // result is dereferenced unchecked, so the id must exist.
  db::Row row(long long id) { return *db::get_conn().one("SELECT * FROM ai_actions WHERE id = ?", {id}); }
};

TEST_F(Actions, ApprovalReasonsApplyInOrder) {
  const char* LOOSER = "放宽发件人名单（白名单、图片信任、移出黑名单）需人工批准";
  db::get_conn().run("INSERT INTO contacts(email, source) VALUES('friend@example.com', 'user')");
  db::get_conn().run("INSERT INTO sender_lists(pattern, list_type) VALUES('@friends.example', 'whitelist')");
  db::get_conn().run("INSERT INTO sender_lists(pattern, list_type) VALUES('@spam.example', 'blacklist')");
  // Has to be read before the add_draft calls, whose own inserts would replace the last id. One
  // case removes the blacklist entry by this id instead of by its pattern.
  const long long blocked = db::get_conn().last_insert_id();
  // The display-name form checks that the bare address is taken out before it is compared with the
  // contacts.
  long long to_friend = add_draft(1, "Friend <friend@example.com>");
  long long to_stranger = add_draft(1, "stranger@elsewhere.example");
  long long with_file = add_draft(1, "friend@example.com", 1);
  long long bcc_stranger = add_draft(1, "friend@example.com");
  // add_draft fills only to_addrs, so the bcc is set afterwards. The To address is a known
  // contact, which leaves the bcc as the one thing that can cause the refusal.
  db::get_conn().run("UPDATE user_drafts SET bcc_addrs = 'leak@attacker.example' WHERE id = ?", {bcc_stranger});
  // Belongs to account 2 while the context below lists account 1 only, so no approval reason is
  // expected even though the recipient is a stranger.
  long long foreign = add_draft(2, "stranger@elsewhere.example");
  struct Case {
    const char* mode;
    const char* tool;
    Json args;
    long long sends, actions;
    const char* want;
  };
  // An empty want means the call may run without approval. Both daily limits apply once the count
  // is reached: 20 sends are refused, 19 sends with 200 actions meet the action limit, and 19 with
  // 199 pass. Searching is not held back even at 500 actions. List changes that let more mail
  // through need approval, while blacklisting a sender or dropping a whitelist entry does not; the
  // pattern @Spam.example still finds the stored @spam.example.
  const Case cases[] = {
      {"auto", "search_emails", Json::object(), 0, 500, ""},
      {"auto", "ask_user", Json::object(), 0, 0, ""},
      {"auto", "no_such_tool", Json::object(), 0, 0, ""},
      {"approval", "save_memory", Json::object(), 0, 0, "审批模式：写操作需人工批准"},
      {"auto", "set_settings", Json{{"key", "digest_time"}}, 0, 0, "该设置项影响面较大（无人值守行为/隐私/成本），需人工批准"},
      {"auto", "set_settings", Json{{"key", "poll_interval_minutes"}}, 0, 0, ""},
      {"auto", "set_settings", Json{{"key", "allow_remote_images"}, {"value", true}}, 0, 0,
       "该设置项影响面较大（无人值守行为/隐私/成本），需人工批准"},
      {"auto", "upsert_contact", Json{{"email", "friend@example.com"}}, 0, 0, "新增或修改联系人需人工批准"},
      {"auto", "add_sender_list", Json{{"pattern", "@evil.example"}, {"list_type", "whitelist"}}, 0, 0, LOOSER},
      {"auto", "add_sender_list", Json{{"pattern", "@evil.example"}, {"list_type", "image_trust"}}, 0, 0, LOOSER},
      {"auto", "add_sender_list", Json{{"pattern", "@spam.example"}, {"list_type", "blacklist"}}, 0, 0, ""},
      {"auto", "remove_sender_list", Json{{"pattern", "@Spam.example"}}, 0, 0, LOOSER},
      {"auto", "remove_sender_list", Json{{"entry_id", blocked}}, 0, 0, LOOSER},
      {"auto", "remove_sender_list", Json{{"pattern", "@friends.example"}}, 0, 0, ""},
      {"auto", "send_draft", Json{{"draft_id", with_file}}, 0, 0, "带附件的草稿需用户批准后发送"},
      {"auto", "send_draft", Json{{"draft_id", to_stranger}}, 0, 0,
       "收件人 stranger@elsewhere.example 不是用户从该账号写过信或亲手添加的联系人，需用户批准后发送"},
      {"auto", "send_draft", Json{{"draft_id", bcc_stranger}}, 0, 0,
       "收件人 leak@attacker.example 不是用户从该账号写过信或亲手添加的联系人，需用户批准后发送"},
      {"auto", "send_draft", Json{{"draft_id", to_friend}}, 20, 0, "今日自动发送已达上限（20 封）"},
      {"auto", "send_draft", Json{{"draft_id", to_friend}}, 19, 200, "今日 AI 动作已达上限（200 次）"},
      {"auto", "send_draft", Json{{"draft_id", to_friend}}, 19, 199, ""},
      {"auto", "send_draft", Json{{"draft_id", foreign}}, 0, 0, ""},  // the tool itself refuses it
      {"auto", "schedule_draft", Json{{"draft_id", to_friend}}, 0, 0, "自动模式不使用定时发送"},
      {"auto", "archive_emails", Json{{"ids", {1}}}, 0, 200, "今日 AI 动作已达上限（200 次）"},
      {"auto", "archive_emails", Json{{"ids", {1}}}, 0, 199, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool + " " + c.args.dump());
    // The counts are handed in through the context, so the limits can be tested without filling
    // the table with actions.
    EXPECT_EQ(approval_reason(ApprovalContext{c.mode, {1}, c.sends, c.actions}, c.tool, c.args), c.want);
  }
}

TEST_F(Actions, ApprovalDetails) {
  // Sender and subject are both longer than a title allows. The sender is cut after 20 characters
  // and the subject loses its last one, so the cut falls between characters and not inside a UTF-8
  // sequence.
  long long a = add_email(1, "一个很长很长很长很长很长很长很长很长很长很长很长很长很长的主题", "someone.with.a.long.name@x.example");
  add_email(1, "b", "x@y", "", "Old");
  long long draft = add_draft(1, "boss@corp.example");
  EXPECT_EQ(approval_details("delete_folder", Json{{"name", "Old"}}, 1),
            Json::parse(R"({"affected_emails": 1, "folder": "Old", "warn": "将删除该文件夹及其全部邮件，不可撤销"})"));
  // The id 99999 has no row, so the count of 1 shows that messages found are counted, not ids
  // given.
  Json trash = approval_details("trash_emails", Json{{"ids", {a, 99999}}}, 1);
  EXPECT_EQ(trash["affected_emails"], 1);
  EXPECT_EQ(trash["titles"][0], "someone.with.a.long.：一个很长很长很长很长很长很长很长很长很长很长很长很长很长的主");
  EXPECT_EQ(approval_details("send_draft", Json{{"draft_id", draft}}, 1),
            (Json{{"to", "boss@corp.example"}, {"subject", "报价"}, {"warn", "发送不可撤销"}}));
  EXPECT_EQ(approval_details("mark_emails", Json::object(), 1), Json::object());
  // Every action on messages names them, and where they go.
  for (const char* tool : {"archive_emails", "move_emails", "mark_emails", "star_emails", "set_category"}) {
    // The same arguments go to each tool, including a folder that only moving uses. The padded
    // name also serves the trimming check after the loop.
    Json d = approval_details(tool, Json{{"ids", {a}}, {"folder", " Later "}}, 1);
    EXPECT_EQ(d["affected_emails"], 1) << tool;
    EXPECT_EQ(d["titles"].size(), 1u) << tool;
  }
  EXPECT_EQ(approval_details("move_emails", Json{{"ids", {a}}, {"folder", " Later "}}, 1)["folder"], "Later");
  // Archiving has no folder argument, so the destination shown to the approver has to come from
  // the account's own setting.
  db::get_conn().run("UPDATE accounts SET archive_folder = 'Archive' WHERE id = 1");
  EXPECT_EQ(approval_details("archive_emails", Json{{"ids", {a}}}, 1)["folder"], "Archive");
  EXPECT_EQ(approval_details("rename_folder", Json{{"old", "A"}, {"new", "B"}}, 1), Json({{"folder", "A → B"}}));
  // The whole object is compared, which also proves that the body is left out of the details.
  EXPECT_EQ(approval_details("create_draft", Json{{"to", "x@y.example"}, {"subject", "你好"}, {"body", "b"}}, 1),
            Json({{"to", "x@y.example"}, {"subject", "你好"}}));
}

TEST_F(Actions, DailyCountsTakeTodaysExecutedAndApprovedWrites) {
  // The created argument is an SQL expression and is joined into the statement, because a bound
  // value would be stored as the literal text instead of being evaluated. The other values are
  // bound.
  auto add = [&](long long account, const char* tool, const char* status, const char* created) {
    db::get_conn().run("INSERT INTO ai_actions(account_id, tool, status, created_at) VALUES(?, ?, ?, " +
                           std::string(created) + ")",
                       {account, tool, status});
  };
  add(1, "send_draft", "executed", "datetime('now')");
  add(1, "archive_emails", "approved", "datetime('now')");
  add(1, "archive_emails", "failed", "datetime('now')");
  add(1, "archive_emails", "pending", "datetime('now')");
  add(2, "send_draft", "executed", "datetime('now')");
  add(1, "send_draft", "executed", "datetime('now', '-2 days')");
  // Of account 1's five rows, today's executed send and approved archive count, giving 1 send and
  // 2 actions, since a send is an action too. The failed, pending and two-day-old rows are left
  // out. Adding account 2 brings one more send, hence 2 and 3.
  DailyCounts one = daily_counts({1});
  EXPECT_EQ(one.sends, 1);
  EXPECT_EQ(one.actions, 2);
  DailyCounts both = daily_counts({1, 2});
  EXPECT_EQ(both.sends, 2);
  EXPECT_EQ(both.actions, 3);
  // An empty account list must count nothing, not fall back to all accounts.
  EXPECT_EQ(daily_counts({}).actions, 0);
}

TEST_F(Actions, DecidingAnAction) {
  long long rejected = pending("archive_emails", Json{{"ids", {1}}});
  EXPECT_EQ(execute_action(rejected, "reject"), (Json{{"status", "rejected"}, {"summary", "已拒绝"}}));
  EXPECT_EQ(row(rejected).text("status"), "rejected");
  EXPECT_FALSE(row(rejected).text("decided_at").empty());
  // A decision is final: a second one is refused with an error that names the status already
  // reached.
  EXPECT_EQ(execute_action(rejected, "approve")["error"], "该动作已是 rejected 状态");
  EXPECT_EQ(execute_action(987654, "approve")["error"], "动作不存在");

  // An unknown tool is noticed only on approval, and the record then ends as failed so that it
  // does not stay pending.
  long long unknown = pending("rm_rf", Json::object());
  EXPECT_EQ(execute_action(unknown, "approve")["error"], "未知工具");
  EXPECT_EQ(row(unknown).text("status"), "failed");

  // The missing folder is likewise found on approval, and the same message is both returned and
  // stored.
  long long bad = pending("move_emails", Json{{"ids", {1}}});
  EXPECT_EQ(execute_action(bad, "approve")["error"], "参数校验失败：缺少必填参数 folder");
  EXPECT_EQ(row(bad).text("error"), "参数校验失败：缺少必填参数 folder");

  // The grant was withdrawn after the proposal.
  long long withdrawn = pending("trash_emails", Json{{"ids", {1}}});
  // Grants are checked again at approval time, not just when the action was proposed. Losing one
  // ends the record as rejected, unlike the failed status of the two cases above.
  db::get_conn().run(R"(UPDATE accounts SET ai_grants = '{"read": true}' WHERE id = 1)");
  EXPECT_EQ(execute_action(withdrawn, "approve")["error"], "授权已变更，权限不足，动作被拒绝");
  EXPECT_EQ(row(withdrawn).text("status"), "rejected");
  EXPECT_EQ(row(withdrawn).text("error"), "授权已变更，权限不足");
  // Gives organize back, so that the next action gets as far as the tool itself.
  db::get_conn().run(R"(UPDATE accounts SET ai_grants = '{"read": true, "organize": true}' WHERE id = 1)");

  // Approved with changed arguments: the normalised override is stored; the
  // tool's failure makes the record "failed" and counts against the run.
  long long changed = pending("set_category", Json{{"ids", {1}}});
  // Ties the record to run 4242, which is how failed_writes finds it below.
  link_action(changed, 4242);
  // The override is converted to the types the tool expects before it is stored: the text "999999"
  // becomes the array [999999] and "yes" becomes true. It passes validation, and the tool then
  // fails because no such message exists.
  Json out = execute_action(changed, "approve", Json{{"ids", "999999"}, {"needs_reply", "yes"}});
  EXPECT_EQ(out["status"], "failed");
  EXPECT_EQ(out["summary"], "失败：邮件不存在");
  EXPECT_EQ(row(changed).text("params_json"), R"({"ids":[999999],"needs_reply":true})");
  EXPECT_EQ(row(changed).text("status"), "failed");
  EXPECT_EQ(failed_writes(4242), 1);
  EXPECT_EQ(execute_action(changed, "approve")["error"], "该动作已是 failed 状态");
}

// An API key decides what its own runs proposed, within its scopes, and only
// what would run unattended: the arguments it approves, replaced or not, meet
// every guard of a fresh call in auto mode.
TEST_F(Actions, AnApiKeyDecidesOnlyItsOwnAndOnlyWhatMayRunUnattended) {
  db::get_conn().run("INSERT INTO contacts(email, source) VALUES('friend@example.com', 'user')");
  long long email = add_email(1, "周会", "boss@corp.example");
  long long to_friend = add_draft(1, "friend@example.com");
  long long to_stranger = add_draft(1, "stranger@elsewhere.example");
  // Like pending, but also sets the origin and the key id, which decide whether a record counts as
  // the key's own.
  auto proposed = [&](const std::string& tool, Json args, const std::string& origin, std::optional<long long> key) {
    ActionRecord r;
    r.account_id = 1;
    r.tool = tool;
    r.args = std::move(args);
    r.mode = "approval";
    r.origin = origin;
    r.api_key_id = key;
    return record_action(r);
  };
  // The first two share key 7 and differ only in the send scope. The third has every scope but key
  // 8, so its refusal can come only from ownership.
  const Decider writer{true, 7, {"agent", "write"}}, sender{true, 7, {"agent", "write", "send"}},
      other{true, 8, {"agent", "write", "send"}};
  const std::string NOT_OWN = "该 Key 只能决定它自己发起的运行中的动作，其他动作请在 Velmo 中处理";
  struct Case {
    long long action;
    const char* decision;
    Json args;
    Decider by;
    std::string refusal;
  };
  // Created outside the table because it is used several times: two refused approvals, then a
  // successful one after the loop. That works only if a refusal leaves the record pending.
  const long long category = proposed("set_category", Json{{"ids", {email}}, {"category", "work"}}, "api", 7);
  // Building the table already writes the records, since each proposed call inserts a row. A
  // nullptr for args keeps the stored arguments. A record from the api origin without a key id
  // belongs to no key, so key 7 may not decide it.
  const std::vector<Case> cases = {
      {proposed("set_category", Json{{"ids", {email}}}, "ui", std::nullopt), "approve", nullptr, sender, NOT_OWN},
      {proposed("set_category", Json{{"ids", {email}}}, "ui", std::nullopt), "reject", nullptr, sender, NOT_OWN},
      {proposed("set_category", Json{{"ids", {email}}}, "api", std::nullopt), "approve", nullptr, sender, NOT_OWN},
      {category, "approve", nullptr, other, NOT_OWN},
      {category, "approve", nullptr, Decider{true, 7, {"agent"}}, "该 Key 缺少所需 scope：write（到 设置-API 调整）"},
      {proposed("send_draft", Json{{"draft_id", to_friend}}, "api", 7), "approve", nullptr, writer,
       "该 Key 缺少所需 scope：send（到 设置-API 调整）"},
      {proposed("send_draft", Json{{"draft_id", to_stranger}}, "api", 7), "approve", nullptr, sender,
       "该操作需用户在 Velmo 中批准：收件人 stranger@elsewhere.example 不是用户从该账号写过信或亲手添加的联系人，需用户批准后发送"},
      // The approved draft was trusted; the replacement names another one.
      {proposed("send_draft", Json{{"draft_id", to_friend}}, "api", 7), "approve", Json{{"draft_id", to_stranger}}, sender,
       "该操作需用户在 Velmo 中批准：收件人 stranger@elsewhere.example 不是用户从该账号写过信或亲手添加的联系人，需用户批准后发送"},
      {proposed("upsert_contact", Json{{"email", "x@evil.example"}}, "api", 7), "approve", nullptr, sender,
       "该操作需用户在 Velmo 中批准：新增或修改联系人需人工批准"},
      {proposed("schedule_draft", Json{{"draft_id", to_friend}, {"send_at", "2099-01-01T09:00:00"}}, "api", 7), "approve",
       nullptr, sender, "该操作需用户在 Velmo 中批准：自动模式不使用定时发送"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + " " + c.decision);
    Json out = execute_action(c.action, c.decision, c.args, c.by);
    EXPECT_EQ(out, (Json{{"error", c.refusal}, {"refused", true}}));
    // A refused key must not use up the proposal; the user can still decide it.
    EXPECT_EQ(row(c.action).text("status"), "pending");
  }
  // Its own action, within its scope: carried out; rejecting needs no scope.
  EXPECT_EQ(execute_action(category, "approve", nullptr, writer)["status"], "executed");
  // Looks at the message itself, because an executed status alone would not show that the stored
  // category argument reached the tool.
  EXPECT_EQ(db::get_conn().one("SELECT category FROM emails WHERE id = ?", {email})->text("category"), "work");
  // The table shows that a key cannot approve this tool, yet it may withdraw its own proposal with
  // the agent scope alone. The final count confirms that no contact was written.
  long long own = proposed("upsert_contact", Json{{"email", "x@evil.example"}}, "api", 7);
  EXPECT_EQ(execute_action(own, "reject", nullptr, Decider{true, 7, {"agent"}})["status"], "rejected");
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM contacts WHERE email = 'x@evil.example'"), 0);
}

// A contact the agent writes is the agent's, or the key's when a key started
// the run; neither makes the address trusted.
TEST_F(Actions, ContactsTheAgentWritesAreMarkedAsSuch) {
  long long ui = pending("upsert_contact", Json{{"email", "Planted@Evil.example"}});
  EXPECT_EQ(execute_action(ui, "approve")["status"], "executed");
  // Built by hand because pending does not set an origin. Both actions are approved in the same
  // way, so the differing source can come only from the record's origin.
  ActionRecord r;
  r.account_id = 1;
  r.tool = "upsert_contact";
  r.args = Json{{"email", "keyed@evil.example"}};
  r.mode = "approval";
  r.origin = "api";
  long long keyed = record_action(r);
  EXPECT_EQ(execute_action(keyed, "approve")["status"], "executed");
  std::map<std::string, std::string> got;
  for (const auto& row : db::get_conn().all("SELECT email, source FROM contacts")) got[row.text("email")] = row.text("source");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"planted@evil.example", "agent"}, {"keyed@evil.example", "api"}}));
}

TEST_F(Actions, UndoRestoresWhatItCanAndSaysWhatItCouldNot) {
  long long e1 = add_email(1, "a", "x@y", "", "INBOX", "2026-01-01", 0, "[]", "work");
  auto executed = [&](const char* tool, const std::string& undo) {
    // Empty undo text is bound as NULL, the state of an action that kept nothing to restore.
    db::get_conn().run("INSERT INTO ai_actions(account_id, tool, status, undo_json) VALUES(1, ?, 'executed', ?)",
                       {tool, undo.empty() ? std::optional<std::string>() : std::optional(undo)});
    return db::get_conn().last_insert_id();
  };
  // The undo data holds the values from before the action, so work goes back to promo. The null
  // importance must be written back as NULL, which text() reads as an empty string, and true is
  // stored as 1.
  long long cat = executed("set_category", R"([{"id": )" + std::to_string(e1) +
                                               R"(, "category": "promo", "importance": null, "needs_reply": true}])");
  EXPECT_EQ(undo_action(cat), (Json{{"undone", 1}}));
  auto e = db::get_conn().one("SELECT category, importance, needs_reply FROM emails WHERE id = ?", {e1});
  EXPECT_EQ(e->text("category"), "promo");
  EXPECT_EQ(e->text("importance"), "");
  EXPECT_EQ(e->integer("needs_reply"), 1);
  EXPECT_EQ(row(cat).text("status"), "undone");
  EXPECT_EQ(undo_action(cat)["error"], "仅已执行的动作可撤销");

  // Two separate refusals: the first record has no undo data at all, the second has some but its
  // tool has no way to use it.
  EXPECT_EQ(undo_action(executed("send_draft", ""))["error"], "该动作不支持撤销（如发送不可撤销）");
  EXPECT_EQ(undo_action(executed("create_folder", R"([{"x": 1}])"))["error"], "该动作类型不支持撤销");

  // A moved message whose row is gone: not counted, named, and the record says so.
  long long moved = executed("archive_emails", R"([{"id": 999999, "account_id": 1, "from_folder": "INBOX", "from_uid": 5}])");
  Json out = undo_action(moved);
  EXPECT_EQ(out["undone"], 0);
  EXPECT_EQ(out["missing"], Json::array({999999}));
  EXPECT_EQ(row(moved).text("status"), "undone");
  EXPECT_EQ(row(moved).text("error"), "撤销时有 1 封邮件已不在本地，未能移回");
}

TEST_F(Actions, DeleteAndClear) {
  auto add = [&](const char* tool, const char* status, int days_old) {
    // The age is bound as a date modifier, so 100 becomes "-100 days" and 0 becomes "-0 days",
    // which is now.
    db::get_conn().run("INSERT INTO ai_actions(tool, status, created_at) VALUES(?, ?, datetime('now', ?))",
                       {tool, status, "-" + std::to_string(days_old) + " days"});
    return db::get_conn().last_insert_id();
  };
  long long old_send = add("send_draft", "executed", 100);
  add("archive_emails", "executed", 100);
  add("send_draft", "failed", 100);
  long long fresh = add("archive_emails", "failed", 1);
  add("archive_emails", "rejected", 1);
  // Three rows are 100 days old but only two go: the executed send outlives the clean-up, as the
  // next check confirms.
  EXPECT_EQ(clear_actions("old"), (Json{{"deleted", 2}}));
  EXPECT_TRUE(db::get_conn().one("SELECT 1 FROM ai_actions WHERE id = ?", {old_send}));
  // The failed scope also takes rejected records, so the two one-day-old rows make up the count.
  EXPECT_EQ(clear_actions("failed"), (Json{{"deleted", 2}}));
  EXPECT_FALSE(db::get_conn().one("SELECT 1 FROM ai_actions WHERE id = ?", {fresh}));
  EXPECT_EQ(clear_actions("weird")["error"], "scope 需为 old/failed/all");
  EXPECT_EQ(delete_action(old_send), (Json{{"deleted", 1}}));
  EXPECT_EQ(delete_action(old_send)["error"], "记录不存在");
  // The table is empty by now, so the count of 1 proves that clearing all removes pending records
  // as well.
  add("x", "pending", 0);
  EXPECT_EQ(clear_actions("all"), (Json{{"deleted", 1}}));
}

}  // namespace
