// Ingest throughput: every message file of a Maildir parsed and stored the way
// the sync engine stores fetched mail (row, attachment files, full-text index
// by trigger, one autocommit statement each), into a fresh data directory.
//
//   ingest_bench MAILDIR
//
// Prints messages/s, CPU seconds per 1,000 messages and the peak resident size.
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/mime.hpp"
#include "store/message_store.hpp"
#include "util/log.hpp"

using Clock = std::chrono::steady_clock;

namespace {

using velmo::bench::cpu_seconds;
using velmo::bench::max_rss_mb;

// Adds up file lengths in bytes, not the disk blocks they occupy; directories themselves count for
// nothing.
std::uintmax_t tree_size(const std::filesystem::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MAILDIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path maildir = argv[1];
  std::vector<std::filesystem::path> files;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    // With the error code overload a missing cur or new yields an empty range instead of an
    // exception, so a Maildir with just one of them still works.
    for (const auto& e : std::filesystem::directory_iterator(maildir / sub, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  // Directory order is unspecified; sorting gives each file the same uid on every run over the
  // same Maildir.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no messages in %s/cur or /new\n", argv[1]);
    return 1;
  }

  g_mime_init();
  velmo::log::set_console(false);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/velmo-ingest-XXXXXX";
  std::filesystem::path data = ::mkdtemp(tmpl);
  ::setenv("VELMO_DATA_DIR", data.c_str(), 1);
  velmo::db::run_migrations();
  auto& c = velmo::db::get_conn();
  c.run("INSERT INTO accounts(email, imap_server) VALUES('bench@example.com', 'localhost')");
  long long account = c.last_insert_id();

  // The clocks start after the migrations and the account insert, so setup is not charged to the
  // messages. Reading each file from disk is inside the measurement.
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  std::uintmax_t bytes = 0;
  long long uid = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    bytes += raw.size();
    velmo::mail::ParsedMessage m = velmo::mail::parse_message(raw);
    // Uids count up from 1, so no two messages stored in this INBOX share one.
    m.uid = ++uid;
    velmo::store::store_message(account, "INBOX", m);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  // Closed after both clocks are read, so its cost stays out of the figures, and before the
  // directory is measured and removed.
  velmo::db::close_thread_conn();

  double n = static_cast<double>(files.size());
  std::printf("messages            %zu (%.1f MB)\n", files.size(), static_cast<double>(bytes) / 1e6);
  std::printf("wall                %.2f s\n", wall);
  std::printf("cpu                 %.2f s\n", cpu);
  std::printf("messages/s          %.0f\n", n / wall);
  // CPU time per message scaled up: 3 s over 1,500 messages prints 2.000.
  std::printf("cpu s per 1000      %.3f\n", cpu / n * 1000);
  std::printf("peak rss            %ld MB\n", max_rss_mb());
  std::printf("data dir            %.1f MB\n", static_cast<double>(tree_size(data)) / 1e6);
  std::error_code ec;
  // The error code overload keeps a failed cleanup from throwing after the results are printed.
  std::filesystem::remove_all(data, ec);
  return 0;
}
