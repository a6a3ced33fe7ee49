// What the background tick costs when nothing is due: every step runs its
// checks against a realistic database (accounts synced a minute ago with
// their IDLE watchers already up, drafts scheduled for tomorrow, pending agent
// actions from this morning, today's digest built) and finds no work.
// Prints wall and CPU time per tick.
//
//   tick_bench [TICKS] [ACCOUNTS]   (defaults 2000, 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/digest.hpp"
#include "app/mail_scheduler.hpp"
#include "bench_clock.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "security/secret_store.hpp"
#include "sync/idle_watch.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

using namespace velmo;

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int accounts = argc > 2 ? std::atoi(argv[2]) : 10;
  log::set_console(false);
  const auto dir = std::filesystem::temp_directory_path() / ("velmo-tick-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VELMO_DATA_DIR", dir.c_str(), 1);
  db::run_migrations();

  const auto now = jobs::system_now();
  auto& c = db::get_conn();
  for (int i = 0; i < accounts; ++i) {
    // A closed port: the watchers sit in their back-off, as after a failed connect.
    c.run("INSERT INTO accounts(email, imap_server, imap_port, last_sync_at) VALUES (?, '127.0.0.1', 1, ?)",
          {"u" + std::to_string(i) + "@example.com", timeutil::format_iso_utc(now - std::chrono::minutes(1))});
    const long long id = c.last_insert_id();
    security::set_secret("account_pwd:" + std::to_string(id), "pw");
    c.run("INSERT INTO sync_state(account_id, folder, last_uid, backfill_done) VALUES (?, 'INBOX', 100, 1)", {id});
    for (int d = 0; d < 5; ++d) {
      c.run("INSERT INTO user_drafts(account_id, subject, status, send_at) VALUES (?, 's', 'scheduled', ?)",
            {id, timeutil::format_iso_offset(now + std::chrono::hours(24), 0)});
      c.run("INSERT INTO user_drafts(account_id, subject, status) VALUES (?, 's', 'editing')", {id});
    }
  }
  for (int i = 0; i < 100; ++i) {
    c.run("INSERT INTO ai_actions(tool, created_at) VALUES ('t', ?)",
          {timeutil::format_sql_utc(now - std::chrono::hours(2))});
  }
  ai::build_digest(now);

  auto scheduler = app::make_mail_scheduler({.clock = [now] { return now; }});
  scheduler->tick();  // the first tick starts the watchers
  const double cpu0 = bench::cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) scheduler->tick();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::cpu_seconds() - cpu0;
  std::printf("ticks %d, accounts %d: %.1f us wall, %.1f us cpu per tick (cpu includes the idle watchers' threads)\n",
              ticks, accounts, wall / ticks * 1e6, cpu / ticks * 1e6);

  sync::stop_idle_watchers(std::chrono::seconds(5));
  db::close_all_conns();
  std::filesystem::remove_all(dir);
  return 0;
}
