// A small mailbox for agent tests: two accounts, an AI profile pointing at the
// scripted model endpoint, helpers to add messages, contacts and drafts, and
// runs whose events are collected.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/run_loop.hpp"
#include "ai/profiles.hpp"
#include "db/connection.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace velmo::test {

// Gives agent tests a migrated database, two accounts and an active model profile whose requests
// go to a scripted local server. A test queues replies on llm, starts a run with ask or run, or
// continues one with resume, and gets back the events in order, while the text pieces are joined
// in streamed. The add helpers write rows straight to the tables and return their ids, bypassing
// the agent's tools and their checks.
class AgentTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Has to come before the inserts below, which need the tables.
    migrate();
    ai::save_profiles(Json::array({Json{{"id", "p1"}, {"name", "测试"}, {"base_url", llm.base_url()}, {"model", "m1"}}}));
    ai::set_active_id("p1");
    // The secret's name ends in the profile id, so it must change together with p1 above.
    security::set_secret("ai_profile_key:p1", "sk-p1");
    auto& c = db::get_conn();
    // Tests rely on the fixed ids 1 and 2. The .invalid domain is reserved and never resolves, so
    // no test can reach a real mail server.
    c.run("INSERT INTO accounts(id, email, imap_server, ai_grants) VALUES(1, 'me@home.example', 'imap.invalid', "
          "'{\"read\":true,\"draft\":true,\"organize\":true,\"send\":true,\"delete\":true}')");
    c.run("INSERT INTO accounts(id, email, imap_server, ai_grants) VALUES(2, 'work@corp.example', 'imap.invalid', "
          "'{\"read\":true,\"draft\":true,\"organize\":true,\"send\":true,\"delete\":true}')");
  }

  long long add_email(long long account, const std::string& subject, const std::string& sender,
                      const std::string& body = "正文", const std::string& folder = "INBOX",
                      const std::string& date = "2026-09-10T10:00:00+00:00", int is_read = 0,
                      const std::string& recipients = "[]", const std::string& category = "") {
    // Static, so the number keeps rising across accounts and tests in the process and no two
    // messages share a uid. The first one gets 101.
    static long long uid = 100;
    auto& c = db::get_conn();
    c.run("INSERT INTO emails(account_id, folder, uid, subject, sender_name, sender_email, recipients, date, date_sort, "
          "snippet, body_text, is_read, category) VALUES(?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?)",
          {account, folder, ++uid, subject, sender, recipients, date, date, body.substr(0, 40), body, is_read, category});
    return c.last_insert_id();
  }
  long long add_draft(long long account, const std::string& to, int attachments = 0) {
    auto& c = db::get_conn();
    c.run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status) VALUES(?, ?, '报价', '<p>x</p>', "
          "'pending_review')",
          {account, to});
    // Read before the loop, because each attachment insert would replace the last id.
    long long id = c.last_insert_id();
    for (int i = 0; i < attachments; ++i)
      c.run("INSERT INTO user_draft_attachments(draft_id, filename, path) VALUES(?, 'a.pdf', '/nonexistent/a.pdf')", {id});
    return id;
  }

  // Text pieces are gathered in `streamed`; every other event is kept in order.
  bool keep(std::vector<Json>& events, const Json& e) {
    // Text is appended and never reset here, so after ask and then resume, streamed holds the text
    // of both.
    if (e["type"] == "text_delta") streamed += e["delta"].get<std::string>();
    else events.push_back(e);
    return true;
  }
  std::vector<Json> run(agent::RunRequest req) {
    std::vector<Json> events;
    agent::run_stream(req, [&](const Json& e) { return keep(events, e); });
    return events;
  }
  std::vector<Json> ask(const std::string& question, const std::string& mode = "approval",
                        std::vector<long long> accounts = {1}) {
    agent::RunRequest req;
    req.question = question;
    req.mode = mode;
    req.account_ids = accounts;
    return run(req);
  }
  std::vector<Json> resume(long long run_id, std::optional<std::string> answer = std::nullopt) {
    std::vector<Json> events;
    agent::resume_stream(run_id, answer, [&](const Json& e) { return keep(events, e); });
    return events;
  }
  static std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  std::string run_status(long long run_id) {
    // The run must exist, as the row is used without a check.
    return db::get_conn().one("SELECT status FROM agent_runs WHERE id = ?", {run_id})->text("status");
  }

  // A streamed answer carrying tool calls: {id, name, arguments text}.
  static LlmReply calls(const std::vector<std::array<std::string, 3>>& list, size_t slice = 7) {
    std::vector<Json> chunks;
    for (size_t i = 0; i < list.size(); ++i)
      chunks.push_back(tool_fragment(static_cast<int>(i), list[i][0], list[i][1], list[i][2]));
    LlmReply r = LlmReply::from_chunks(chunks);
    r.slice = slice;
    return r;
  }

  // Built with the fixture object, before SetUp runs, so its address is known when the profile is
  // saved.
  FakeLlmServer llm;
  std::string streamed;
};

}  // namespace velmo::test
