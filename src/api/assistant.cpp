// The assistant's other routes under /api/ai: writing help for the editor,
// the agent's long-term memories, rule proposals and their decision, the
// "AI 整理" job and the usage statistics. Thin wrappers: the work is done by
// the AI tasks, the agent's tools (through the registry's one door, so an
// approved proposal lands on the sender lists exactly as the agent's own
// sender-list tool puts it there) and the organising job.
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "ai/errors.hpp"
#include "ai/pipeline.hpp"
#include "ai/proposals.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "api/routers.hpp"
#include "db/connection.hpp"
#include "html/mail_html.hpp"
#include "http/validation.hpp"

namespace velmo::api {
namespace {

constexpr long long PROPOSALS_LISTED = 50;
// An organising run classifies at most this many messages: every one costs
// a model call's share, and a run of the whole mailbox is a backfill, not a
// click.
constexpr long long ORGANIZE_MAX_LIMIT = 5000;

void _write(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req);
  std::string text = f.req_str("text");
  std::string op = f.req_str("op");
  auto instruction = f.opt_str("instruction");
  auto profile_id = f.opt_str("profile_id");
  bool want_html = f.bool_or("want_html", false);
  f.check();
  std::string result = ai::run_ai_call([&] { return ai::write_assist(text, op, instruction, profile_id); });
  Json out{{"text", result}};
  // The model's Markdown goes into the editor: cleaned as outgoing mail.
  if (want_html) out["html"] = html::sanitize_outgoing_html(html::markdown_body_html(result));
  res.set_json(out);
}

void _memories(http::Request&, http::Response& res) {
  Json list = Json::array();
  for (const auto& r :
       db::get_conn().all("SELECT id, content, evidence, source, created_at, updated_at FROM agent_memory "
                          "ORDER BY updated_at DESC, id DESC"))
    list.push_back(r.to_json());
  res.set_json(Json{{"memories", list}});
}

void _delete_memory(http::Request& req, http::Response& res) {
  long long id = http::path_int(req, "memory_id");
  Json result = agent::execute("delete_memory", Json{{"memory_id", id}}, 0);
  if (result.contains("error")) {
    res.set_json(Json{{"error", result["error"]}});
    return;
  }
  res.set_json(Json{{"ok", true}, {"deleted", id}});
}

void _proposals(http::Request&, http::Response& res) {
  ai::propose();  // a proposal that is due but was missed is made now
  Json list = Json::array();
  for (const auto& r : db::get_conn().all("SELECT * FROM agent_proposals ORDER BY created_at DESC, id DESC LIMIT ?",
                                          {PROPOSALS_LISTED}))
    list.push_back(r.to_json());
  res.set_json(Json{{"proposals", list}});
}

void _decide_proposal(http::Request& req, http::Response& res) {
  long long id = http::path_int(req, "proposal_id");
  auto f = http::Fields::body(req);
  std::string decision = f.req_str("decision");
  f.check();
  if (decision != "approve" && decision != "reject")
    throw Error(ErrorKind::invalid_input, "decision 需为 approve/reject");
  auto& conn = db::get_conn();
  auto row = conn.one("SELECT pattern, status FROM agent_proposals WHERE id = ?", {id});
  if (!row) {
    res.set_json(Json{{"error", "提议不存在"}});
    return;
  }
  if (row->text("status") != "pending") {
    res.set_json(Json{{"error", "该提议已是 " + row->text("status") + " 状态"}});
    return;
  }
  if (decision == "reject") {
    conn.run("UPDATE agent_proposals SET status = 'rejected', decided_at = datetime('now') WHERE id = ?", {id});
    res.set_json(Json{{"status", "rejected"}});
    return;
  }
  Json applied =
      agent::execute("add_sender_list", Json{{"pattern", row->text("pattern")}, {"list_type", "blacklist"}}, 0);
  if (applied.contains("error")) {  // the proposal stays pending
    res.set_json(applied);
    return;
  }
  conn.run("UPDATE agent_proposals SET status = 'approved', decided_at = datetime('now') WHERE id = ?", {id});
  res.set_json(Json{{"status", "approved"}, {"applied", applied}});
}

void _organize(http::Request& req, http::Response& res) {
  auto f = http::Fields::body(req, false);
  auto account_id = f.opt_int("account_id");
  std::string folder = f.str_or("folder", ai::ORGANIZE_DEFAULT_FOLDER, {.min_length = 1});
  long long limit = f.int_or("limit", ai::ORGANIZE_DEFAULT_LIMIT, {.ge = 1, .le = ORGANIZE_MAX_LIMIT});
  f.check();
  res.set_json(Json{{"job_id", ai::submit_organize(account_id, folder, limit)}});
}

}  // namespace

void register_assistant_routes(http::Router& r, const ApiContext&) {
  r.post("/api/ai/write", _write);
  r.get("/api/ai/memory", _memories);
  r.del("/api/ai/memory/{memory_id}", _delete_memory);
  r.get("/api/ai/proposals", _proposals);
  r.post("/api/ai/proposals/{proposal_id}/decide", _decide_proposal);
  r.post("/api/ai/organize", _organize);
  r.get("/api/ai/usage", [](http::Request&, http::Response& res) { res.set_json(ai::usage_stats()); });
}

}  // namespace velmo::api
