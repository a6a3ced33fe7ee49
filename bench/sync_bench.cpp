// A whole mailbox through the real sync engine and history backfill: the first
// sync of INBOX (its newest 25), then the backfill on this thread until every
// folder is complete, into a fresh data directory.
//
//   sync_bench HOST PORT USER PASSWORD [--production-pauses]
//
// Without the flag every wait is zero (the cost of the work itself); with it
// the backfill keeps its 0.2 s page pauses and 1 s folder pauses, as it runs
// for users. Prints wall and CPU time, messages stored and the peak resident
// size. The CA comes from SSL_CERT_FILE.
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_clock.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "security/secret_store.hpp"
#include "sync/backfill.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_tuning.hpp"
#include "util/log.hpp"

using Clock = std::chrono::steady_clock;

using velmo::bench::cpu_seconds;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD [--production-pauses]\n", argv[0]);
    return 2;
  }
  bool production = argc > 5 && std::string(argv[5]) == "--production-pauses";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_mime_init();
  velmo::log::set_console(false);
  char tmpl[] = "/tmp/velmo-sync-XXXXXX";
  std::filesystem::path data = ::mkdtemp(tmpl);
  ::setenv("VELMO_DATA_DIR", data.c_str(), 1);
  velmo::db::run_migrations();
  auto& c = velmo::db::get_conn();
  c.run("INSERT INTO accounts(email, imap_server, imap_port) VALUES(?, ?, ?)", {argv[3], argv[1], std::atoi(argv[2])});
  long long id = c.last_insert_id();
  velmo::security::set_secret("account_pwd:" + std::to_string(id), argv[4]);

  velmo::sync::SyncTuning tuning;
  tuning.start_backfill = false;  // run on this thread below
  tuning.imap_options = [](velmo::mail::imap::ImapOptions& o) {
    o.proxy = [] { return std::optional<velmo::mail::ProxySettings>(); };
  };
  if (!production) {
    tuning.chunk_pause = tuning.backfill_page_pause = tuning.backfill_folder_pause = velmo::sync::Millis(0);
  }
  velmo::sync::set_sync_tuning(tuning);

  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  velmo::Json first = velmo::sync::sync_account(id);
  double first_wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!first.value("ok", false)) {
    std::fprintf(stderr, "sync failed: %s\n", first.dump().c_str());
    return 1;
  }
  velmo::sync::run_backfill(id);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  long long stored = c.scalar("SELECT COUNT(*) FROM emails").value_or(0);
  long long pending = c.scalar("SELECT COUNT(*) FROM sync_state WHERE backfill_done = 0").value_or(0);
  velmo::db::close_thread_conn();

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("pauses              %s\n", production ? "production (0.2 s per page, 1 s per folder pass)" : "none");
  std::printf("messages stored     %lld (folders pending: %lld)\n", stored, pending);
  std::printf("first sync wall     %.2f s\n", first_wall);
  std::printf("total wall          %.2f s\n", wall);
  std::printf("total cpu           %.2f s (user %.2f, sys %.2f)\n", cpu,
              static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
              static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6);
  std::printf("peak rss            %ld MB\n", ru.ru_maxrss / 1024);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return pending == 0 ? 0 : 1;
}
