// The approval flow end to end through the agent routes, against the real
// Dovecot and the scripted model: an archive waits for the user, runs on
// approval, the run resumes over the event stream and the archive is undone
// (the message back in INBOX on the server); a rejected archive never touches
// the server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/profiles.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "mail/imap/client.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mail_fixtures.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// Runs each test on its own data directory, freshly migrated database, new mail user and
// in-process service. Tests queue model replies in llm, drive the agent through post() and
// stream(), and then check the outcome through a separate IMAP session from open(), so the
// service's own word about the mailbox is never the only evidence.
class AgentApprovalFlow : public MailServerTest {
 protected:
  void SetUp() override {
    MailServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the mail environment is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Close before the variable changes, so that no connection to an earlier data directory
    // outlives the switch and the migrations run in the new one.
    db::close_all_conns();
    dir_ = std::make_unique<TempDir>();
    ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
    db::run_migrations();
    // The id p1 ties three things together: this profile, the active id and the secret named
    // ai_profile_key:p1. Its base_url points at the fake server, so the scripted replies are what
    // the agent gets.
    ai::save_profiles(Json::array({Json{{"id", "p1"}, {"name", "测试"}, {"base_url", llm.base_url()}, {"model", "m1"}}}));
    ai::set_active_id("p1");
    security::set_secret("ai_profile_key:p1", "sk-p1");
    user_ = env().new_user("flow");
    auto& c = db::get_conn();
    // SMTP on the sink's submission port (STARTTLS), so the outbox dials it as configured.
    c.run("INSERT INTO accounts(email, imap_server, imap_port, smtp_server, smtp_port, ai_grants) "
          "VALUES(?, 'localhost', ?, 'localhost', ?, '{\"read\":true,\"draft\":true,\"organize\":true,\"send\":true}')",
          {user_, env().imaps_port(), env().submission_port()});
    // Read straight after the insert, because the password is filed under this id and the request
    // bodies name it as the account.
    account_ = c.last_insert_id();
    security::set_secret("account_pwd:" + std::to_string(account_), "pw-" + user_);
    // Created last, so the profile, account and secrets are all in place when the service starts.
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  void TearDown() override {
    // The service goes first, while its database is still open. The directory itself is removed
    // later, when the fixture's members are destroyed.
    service_.reset();
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }
  // Each call logs in anew, so a check sees the mailbox as the service's own connection left it.
  // The proxy callback returns an empty optional, which means a direct connection.
  std::unique_ptr<mail::imap::ImapSession> open() {
    mail::imap::ImapOptions o;
    o.proxy = [] { return std::optional<mail::ProxySettings>(); };
    return mail::imap::connect_imap(env().config(user_), o);
  }
  Json post(const std::string& path, const std::string& body = "{}") {
    auto res = send(*service_, "POST", path, body);
    // EXPECT and not ASSERT, since ASSERT needs a void function. A wrong status is recorded and
    // the body is still parsed.
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return body_json(res);
  }
  // The events of a stream (framing is checked by the route tests).
  std::vector<Json> stream(const std::string& path, const std::string& body) {
    auto res = send(*service_, "POST", path, body);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<Json> out;
    // Frames end at a blank line, and the 6 skips the "data: " prefix. For "data: {}\n\n" at pos
    // 0, end is 8, substr(6, 2) gives "{}" and pos moves to 10. An unterminated tail is dropped,
    // and [DONE] is left out because it is not JSON.
    for (size_t pos = 0; pos < res.body.size();) {
      size_t end = res.body.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string frame = res.body.substr(pos + 6, end - pos - 6);
      if (frame != "[DONE]") out.push_back(Json::parse(frame));
      pos = end + 2;
    }
    return out;
  }
  // Returns the first match. Without one, nullptr becomes a JSON null, which the callers catch
  // with is_object() before they read any field.
  static Json find(const std::vector<Json>& events, const std::string& type) {
    for (const auto& e : events)
      if (e["type"] == type) return e;
    return nullptr;
  }
  LlmReply archive_call(long long email) {
    // The arguments travel as JSON text inside the tool call: email 5 becomes {"ids": [5]}. The id
    // is that of the emails row, not the IMAP uid.
    return LlmReply::from_chunks({tool_fragment(0, "c1", "archive_emails", R"({"ids": [)" + std::to_string(email) + "]}")});
  }
  std::string ask_body(long long session) {
    return R"({"question": "归档这封", "account_ids": [)" + std::to_string(account_) + R"(], "session_id": )" +
           std::to_string(session) + "}";
  }

  // Constructed with the fixture, so its address is known when SetUp saves the profile. A reply
  // has to be pushed before the request that will use it.
  FakeLlmServer llm;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<app::Service> service_;
  std::string user_;
  long long account_ = 0;
};

TEST_F(AgentApprovalFlow, ApprovedArchiveResumesAndIsUndoneOnTheServer) {
  long long uid = append_messages(*open(), "INBOX", {sample_message("待归档")}).front();
  auto& c = db::get_conn();
  // The tool is given a row id, so the row must carry the real folder and uid to lead to the
  // message on the server.
  c.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email) VALUES(?, 'INBOX', ?, '待归档', 'a@b')",
        {account_, uid});
  long long email = c.last_insert_id();
  long long session = post("/api/ai/chats")["session"]["id"];

  // One reply is enough here: the run stops at the approval, and the closing text is queued just
  // before the resume.
  llm.push(archive_call(email));
  auto first = stream("/api/ai/agent/stream", ask_body(session));
  Json approval = find(first, "approval_required");
  ASSERT_TRUE(approval.is_object());
  EXPECT_EQ(all_uids(*open(), "INBOX"), std::vector<long long>{uid});  // nothing moved before the decision

  long long action = approval["action_id"];
  EXPECT_EQ(post("/api/ai/agent/action/" + std::to_string(action) + "/decide", R"({"decision": "approve"})")["status"],
            "executed");
  // Deciding already runs the archive. The resume below only reports the result and lets the model
  // finish.
  EXPECT_TRUE(all_uids(*open(), "INBOX").empty());

  llm.push(LlmReply::text("已归档。"));
  auto resumed = stream("/api/ai/agent/resume", R"({"run_id": )" + std::to_string(approval["run_id"].get<long long>()) + "}");
  Json result = find(resumed, "tool_result");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["action_id"], action);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(resumed.back()["type"], "done");

  EXPECT_EQ(post("/api/ai/agent/action/" + std::to_string(action) + "/undo")["undone"], 1);
  auto row = c.one("SELECT folder, uid FROM emails WHERE id = ?", {email});
  EXPECT_EQ(row->text("folder"), "INBOX");
  // Compared with the uid now in the row, not the first one: a message moved back into a folder
  // gets a new uid, and the row has to follow it.
  EXPECT_EQ(all_uids(*open(), "INBOX"), std::vector<long long>{row->integer("uid")});
}

TEST_F(AgentApprovalFlow, RejectedArchiveLeavesTheServerAlone) {
  long long uid = append_messages(*open(), "INBOX", {sample_message("留着")}).front();
  auto& c = db::get_conn();
  c.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email) VALUES(?, 'INBOX', ?, '留着', 'a@b')",
        {account_, uid});
  long long email = c.last_insert_id();
  long long session = post("/api/ai/chats")["session"]["id"];

  llm.push(archive_call(email));
  Json approval = find(stream("/api/ai/agent/stream", ask_body(session)), "approval_required");
  ASSERT_TRUE(approval.is_object());
  long long action = approval["action_id"];
  EXPECT_EQ(post("/api/ai/agent/action/" + std::to_string(action) + "/decide", R"({"decision": "reject"})")["status"],
            "rejected");
  // A rejected run is resumed too. The refusal reaches the model as a failed tool result, and the
  // model still has to answer.
  llm.push(LlmReply::text("好的，不归档。"));
  auto resumed = stream("/api/ai/agent/resume", R"({"run_id": )" + std::to_string(approval["run_id"].get<long long>()) + "}");
  Json result = find(resumed, "tool_result");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["summary"], "用户已拒绝该操作");
  EXPECT_EQ(all_uids(*open(), "INBOX"), std::vector<long long>{uid});
  // The refusal comes as an error field in a 200 response, which post() also checks.
  EXPECT_EQ(post("/api/ai/agent/action/" + std::to_string(action) + "/undo")["error"], "仅已执行的动作可撤销");
}

TEST_F(AgentApprovalFlow, AutoModeSendsADraftToAKnownContact) {
  auto& c = db::get_conn();
  c.run("INSERT INTO contacts(email, name, source) VALUES('friend@example.com', '老友', 'user')");
  // Goes into the subject, so that this very message can be picked out of the sink.
  std::string marker = unique_token();
  llm.push(LlmReply::from_chunks({tool_fragment(0, "c1", "create_draft",
                                                R"({"to": "friend@example.com", "subject": "周末 )" + marker +
                                                    R"(", "body": "周末一起吃饭？"})")}));
  // Scripted before the draft exists, so the id must be predictable: the first draft in a fresh
  // database is 1, as the summary below confirms.
  llm.push(LlmReply::from_chunks({tool_fragment(0, "c2", "send_draft", R"({"draft_id": 1})")}));
  llm.push(LlmReply::text("已发出。"));
  db::set_setting("ai_send_review", false);  // the scripted model answers the agent only
  auto events = stream("/api/ai/agent/stream", R"({"question": "约老友周末吃饭", "mode": "auto", "account_ids": [)" +
                                                   std::to_string(account_) + "]}");
  std::vector<Json> results;
  for (const auto& e : events)
    if (e["type"] == "tool_result") results.push_back(e);
  // In auto mode both tools run within one stream with no decision in between. The count is
  // asserted because the next lines index both results.
  ASSERT_EQ(results.size(), 2u) << dump_json(events);
  EXPECT_EQ(results[0]["summary"], "草稿 #1 已进入待审");
  EXPECT_EQ(results[1]["ok"], true) << dump_json(results[1]);
  EXPECT_EQ(results[1]["summary"], "已发送给 friend@example.com");
  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  EXPECT_NE(record->message.find("friend@example.com"), std::string::npos);
  EXPECT_EQ(c.one("SELECT status FROM user_drafts WHERE id = 1")->text("status"), "sent");
  EXPECT_EQ(c.one("SELECT status FROM ai_actions WHERE tool = 'send_draft'")->text("status"), "executed");
}

}  // namespace
