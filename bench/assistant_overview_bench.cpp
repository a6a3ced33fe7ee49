// What building the manager chat's overview of recent mail costs on a large
// mailbox: COUNT messages over two accounts and two years, bodies of a few
// kilobytes (so every row spills into overflow pages, as real mail does),
// then the overview of the last 7 and 60 days, of both accounts and of one.
// Prints the median and worst wall time of RUNS builds per case.
//
//   assistant_overview_bench [COUNT] [RUNS]   (defaults 50000, 20)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ai/assistant_context.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

using namespace velmo;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const long long count = argc > 1 ? std::atoll(argv[1]) : 50000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  log::set_console(false);
  const auto dir = std::filesystem::temp_directory_path() / ("velmo-overview-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VELMO_DATA_DIR", dir.c_str(), 1);
  db::run_migrations();

  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES (1, 'a@example.com', 'i'), (2, 'b@example.com', 'i')");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::mt19937 rng(7);
  std::uniform_int_distribution<long long> minutes(0, 2LL * 365 * 24 * 60);
  std::string body;
  for (int i = 0; i < 200; ++i) body += "项目进展与会议安排 ";
  auto start = Clock::now();
  db::tx([&](db::Connection& t) {
    for (long long i = 0; i < count; ++i) {
      std::string date = timeutil::format_iso_utc(now - std::chrono::minutes(minutes(rng)));
      t.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email, date, date_sort, snippet, body_text, "
            "is_read, archived_local, category) VALUES (?, 'INBOX', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {1 + i % 2, i + 1, "主题 " + std::to_string(i), "s" + std::to_string(i % 500) + "@example.com", date, date,
             body.substr(0, 120), body, i % 3 ? 1LL : 0LL, i % 7 ? 0LL : 1LL, i % 3 ? "work" : ""});
    }
  });
  std::printf("stored %lld messages in %.1f s\n", count,
              std::chrono::duration<double>(Clock::now() - start).count());

  struct Case {
    const char* name;
    std::optional<long long> account;
    long long days;
  };
  for (const Case& k : {Case{"all accounts, 7 days", std::nullopt, 7}, Case{"one account, 7 days", 1, 7},
                        Case{"all accounts, 60 days", std::nullopt, 60}, Case{"one account, 60 days", 1, 60}}) {
    std::vector<double> ms;
    size_t size = 0;
    for (int r = 0; r < runs; ++r) {
      auto t = Clock::now();
      size = ai::mailbox_overview(k.account, k.days).size();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-24s median %7.2f ms  worst %7.2f ms  (%zu bytes)\n", k.name, ms[ms.size() / 2], ms.back(), size);
  }
  db::close_all_conns();
  std::filesystem::remove_all(dir);
  return 0;
}
