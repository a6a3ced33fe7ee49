// Raw fetch throughput from an IMAP server and MIME parser throughput, with no
// database: connect, then new mail of INBOX in chunks (fetch + parse), then the
// same raw messages parsed again in memory.
//
//   imap_fetch_bench HOST PORT USER PASSWORD [CHUNK_SIZE] [PAUSE_MS]
//
// Prints messages/s and CPU seconds per 1,000 messages for fetch + parse, and
// parser MB/s. The CA comes from SSL_CERT_FILE like everywhere else.
#include <curl/curl.h>
#include <gmime/gmime.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/imap/client.hpp"
#include "util/log.hpp"

using namespace velmo::mail;
using namespace velmo::mail::imap;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD [CHUNK_SIZE] [PAUSE_MS]\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_mime_init();
  velmo::log::set_console(false);
  MailConfig cfg;
  cfg.imap_server = argv[1];
  cfg.imap_port = std::atoi(argv[2]);
  cfg.email = argv[3];
  cfg.password = argv[4];
  NewMailOptions chunks;
  chunks.chunk_size = argc > 5 ? static_cast<size_t>(std::atoi(argv[5])) : NEW_MAIL_CHUNK;
  chunks.pause = Millis(argc > 6 ? std::atoi(argv[6]) : 0);
  ImapOptions options;
  options.proxy = [] { return std::optional<ProxySettings>(); };

  // 1. Fetch + parse through the real client, chunk by chunk.
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  auto session = connect_imap(cfg, options);
  NewMailChunks it = iter_new_mail(*session, "INBOX", 0, chunks);
  size_t messages = 0, body_bytes = 0;
  while (auto chunk = it.next()) {
    messages += chunk->size();
    for (const auto& m : *chunk) body_bytes += m.body_text.size() + m.body_html.size();
  }
  double wall = seconds_since(t0);
  double cpu = cpu_seconds() - cpu0;
  if (messages == 0) {
    std::fprintf(stderr, "INBOX is empty\n");
    return 1;
  }
  std::printf("fetch+parse: %zu messages (%.1f MB of decoded bodies) in %.2f s wall, %.2f s CPU (chunks of %zu, pause %lld ms)\n",
              messages, body_bytes / 1e6, wall, cpu, chunks.chunk_size, static_cast<long long>(chunks.pause.count()));
  std::printf("fetch+parse: %.0f messages/s, %.3f CPU s per 1,000 messages\n", messages / wall,
              cpu * 1000.0 / messages);

  // 2. The raw messages alone, in one range fetch, for the parser measurement.
  session->select("INBOX");
  auto t1 = Clock::now();
  double cpu1 = cpu_seconds();
  CommandResult raw = session->run(cmd_uid_fetch("1:*", "(UID BODY.PEEK[])"));
  std::vector<std::string> bodies;
  size_t total = 0;
  for (auto& r : raw.untagged) {
    if (auto* f = std::get_if<FetchResponse>(&r); f && f->body) {
      total += f->body->size();
      bodies.push_back(std::move(*f->body));
    }
  }
  raw.untagged.clear();
  double fetch_wall = seconds_since(t1), fetch_cpu = cpu_seconds() - cpu1;
  std::printf("fetch only (one range): %zu messages, %.1f MB in %.2f s wall, %.2f s CPU (%.0f messages/s)\n",
              bodies.size(), total / 1e6, fetch_wall, fetch_cpu, bodies.size() / fetch_wall);
  session.reset();

  // 3. Parser throughput over the same bytes, at least two seconds.
  size_t rounds = 0, parsed_bytes = 0;
  double cpu2 = cpu_seconds();
  auto t2 = Clock::now();
  do {
    for (const auto& b : bodies) {
      ParsedMessage m = parse_message(b);
      parsed_bytes += b.size();
      if (m.uid != 0) std::abort();
    }
    ++rounds;
  } while (seconds_since(t2) < 2.0);
  double parse_wall = seconds_since(t2), parse_cpu = cpu_seconds() - cpu2;
  std::printf("parser: %.1f MB/s (%zu rounds over %.1f MB, %.2f s CPU), %.0f messages/s\n",
              parsed_bytes / 1e6 / parse_wall, rounds, total / 1e6, parse_cpu,
              rounds * bodies.size() / parse_wall);
  return 0;
}
