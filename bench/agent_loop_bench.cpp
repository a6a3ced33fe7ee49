// What the agent loop itself costs per step: a 25-step run (24 steps that each
// call digest_stats and search_emails in one parallel read batch, then a
// final answer) against a scripted model endpoint that answers at once, over
// a mailbox of a few thousand messages. The model-call time of each leg is
// what the loop books as budget_used_ms; the rest of the wall time is the
// loop's own overhead (prompt building, context checks, tools, feedback,
// saving the run after every step). Prints the per-step overhead of each run
// and the peak resident size of the process (which includes the endpoint).
//
//   agent_loop_bench [RUNS] [MESSAGES]   (defaults 5, 5000)
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/run_loop.hpp"
#include "ai/profiles.hpp"
#include "bench_clock.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"

using namespace velmo;
using velmo::test::LlmReply;

namespace {

LlmReply _fast(LlmReply r) {
  r.slice = 1 << 16;
  r.gap = std::chrono::milliseconds(0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int messages = argc > 2 ? std::atoi(argv[2]) : 5000;
  auto dir = std::filesystem::temp_directory_path() / ("agent_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VELMO_DATA_DIR", dir.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  db::run_migrations();
  test::FakeLlmServer llm;
  ai::save_profiles(Json::array({Json{{"id", "p1"}, {"name", "b"}, {"base_url", llm.base_url()}, {"model", "m"}}}));
  ai::set_active_id("p1");
  security::set_secret("ai_profile_key:p1", "k");
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'me@x.example', 'i')");
  db::tx([&](db::Connection& t) {
    for (int i = 0; i < messages; ++i)
      t.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email, date, date_sort, body_text, category) "
            "VALUES(1, 'INBOX', ?, ?, 'sender@x.example', '2026-09-10', '2026-09-10', ?, ?)",
            {i + 1, "发票 第 " + std::to_string(i) + " 号", std::string(400, 'x'), i % 3 ? "work" : "promo"});
  });
  long rss_before = bench::max_rss_mb();
  std::vector<double> per_step;
  for (int r = 0; r < runs; ++r) {
    for (int s = 0; s < agent::MAX_STEPS - 1; ++s) {
      std::vector<Json> chunks = {test::tool_fragment(0, "a" + std::to_string(s), "digest_stats", "{}"),
                                  test::tool_fragment(1, "b" + std::to_string(s), "search_emails", R"({"q": "发票", "limit": 20})")};
      llm.push(_fast(LlmReply::from_chunks(chunks)));
    }
    llm.push(_fast(LlmReply::text("完成", 64)));
    agent::RunRequest req;
    req.question = "统计一下";
    req.account_ids = {1};
    long long run_id = 0;
    int events = 0;
    auto t0 = std::chrono::steady_clock::now();
    agent::run_stream(req, [&](const Json& e) {
      if (e["type"] == "run_started") run_id = e["run_id"];
      ++events;
      return true;
    });
    double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto row = c.one("SELECT status, steps, budget_used_ms FROM agent_runs WHERE id = ?", {run_id});
    double model_ms = static_cast<double>(row->integer("budget_used_ms"));
    long long steps = row->integer("steps");
    double overhead = (wall_ms - model_ms) / static_cast<double>(steps);
    per_step.push_back(overhead);
    std::printf("run %d: status=%s steps=%lld events=%d wall=%.1f ms model=%.1f ms overhead/step=%.2f ms\n", r + 1,
                row->text("status").c_str(), steps, events, wall_ms, model_ms, overhead);
  }
  std::sort(per_step.begin(), per_step.end());
  std::printf("median overhead per step: %.2f ms over %d runs; peak RSS %ld MB (%ld MB before the runs)\n",
              per_step[per_step.size() / 2], runs, bench::max_rss_mb(), rss_before);
  db::close_all_conns();
  std::filesystem::remove_all(dir);
  return 0;
}
