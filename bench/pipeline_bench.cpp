// The new-mail pipeline's own cost: N stored INBOX messages handed to it as
// one sync's new mail, with a scripted model on loopback that answers every
// request at once (so what is measured is reading, prompting, parsing,
// writing results, drafts and notifications, not the model). One message in
// ten asks for a reply (REPLY_EVERY) and one in five of the others is
// marketing; archive moves on the server are held (archive_migrate_done 0),
// as they cost the server's time.
//
//   pipeline_bench [N=1000] [RUNS=3] [REPLY_EVERY=10]
//
// REPLY_EVERY 0: no message needs a reply (classification and archiving only).
//
// Prints, per run, wall and CPU microseconds per message (the model server's
// threads are in the same process and counted in CPU), and the model requests
// per 100 new messages.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/pipeline.hpp"
#include "ai/profiles.hpp"
#include "bench_clock.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "util/json.hpp"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

test::LlmReply _instant(std::string content) {
  test::LlmReply r = test::LlmReply::text(content, 1u << 20);
  r.slice = 1u << 20;
  r.gap = std::chrono::milliseconds(0);
  return r;
}

int reply_every = 10;

// Classifies by the id: every REPLY_EVERY-th needs a reply, every fifth of the
// others is marketing.
test::LlmReply _model(const test::LlmRequest& r) {
  std::string system = r.json["messages"][0]["content"];
  if (system.rfind("你是邮件分类助手", 0) != 0) return _instant("好的，收到，周五前答复您。");
  std::string user = r.json["messages"][1]["content"];
  Json out = Json::array();
  for (size_t at = user.find("--- id="); at != std::string::npos; at = user.find("--- id=", at + 1)) {
    long long n = std::atoll(user.c_str() + at + 7);
    bool reply = reply_every > 0 && n % reply_every == 0;
    bool promo = !reply && n % 5 == 0;
    out.push_back({{"id", n},
                   {"category", promo ? "promo" : reply ? "work" : "notification"},
                   {"importance", reply ? "high" : "normal"},
                   {"needs_reply", reply},
                   {"reason", "需要确认时间"}});
  }
  return _instant(dump_json(out));
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (argc > 3) reply_every = std::atoi(argv[3]);
  char tmpl[] = "/tmp/pipeline-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("VELMO_DATA_DIR", tmpl, 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  db::run_migrations();
  db::set_setting("archive_migrate_done", "0");

  test::FakeLlmServer llm;
  llm.respond_with(_model);
  ai::save_profiles(Json::array({Json{{"id", "b"}, {"name", "bench"}, {"base_url", llm.base_url()}, {"model", "m"}}}));
  ai::set_active_id("b");
  security::set_secret("ai_profile_key:b", "sk-bench");
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(email, imap_server) VALUES('me@example.com', 'localhost')");

  std::string body;
  for (int i = 0; i < 40; ++i) body += "您好，附件是本周的项目进度，请在周五前确认排期。\n";
  long long uid = 0;
  for (int run = 0; run < runs; ++run) {
    std::vector<long long> ids;
    db::tx([&](db::Connection& t) {
      for (int i = 0; i < n; ++i) {
        t.run("INSERT INTO emails(account_id, folder, uid, subject, sender_name, sender_email, date, body_text) "
              "VALUES(1, 'INBOX', ?, ?, '张三', 'zhang@example.com', '2026-12-01T10:00:00+08:00', ?)",
              {++uid, "项目进度 " + std::to_string(uid), body});
        ids.push_back(t.last_insert_id());
      }
    });
    size_t before = llm.request_count();
    double cpu0 = bench::cpu_seconds();
    auto t0 = Clock::now();
    ai::process_new_emails(1, "me@example.com", ids);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = bench::cpu_seconds() - cpu0;
    size_t requests = llm.request_count() - before;
    std::printf("run %d: %d messages, %.0f us/message wall, %.0f us/message CPU, %.1f model requests per 100 "
                "(%zu requests, drafts %lld)\n",
                run + 1, n, wall * 1e6 / n, cpu * 1e6 / n, 100.0 * static_cast<double>(requests) / n, requests,
                c.scalar("SELECT COUNT(*) FROM user_drafts").value_or(0));
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
