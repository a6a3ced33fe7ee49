// Throughput of the incoming mail sanitizer on real mail: the text/html parts of
// the corpus mailboxes (../shared/corpus/mail/*.mbox.gz), cleaned with remote
// images blocked and allowed, in MB/s; and the time for one message of 1 MiB
// made of those bodies. Also HTML to plain text, which every sent mail takes, and
// for scale one bare parse by the HTML parser the sanitizer builds on.
//
//   sanitize_bench [corpus/mail directory] [seconds per measurement, default 3]
//
// Build it in a Release tree: cmake -S . -B build/release -G Ninja -DVELMO_BENCH=ON
// && ninja -C build/release sanitize_bench && build/release/bench/sanitize_bench
#include <fcntl.h>
#include <gmime/gmime.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "html/mail_html.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path find_corpus() {
  fs::path root(VELMO_BENCH_SOURCE_DIR);
  for (auto dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "shared" / "corpus" / "mail")) return dir / "shared" / "corpus" / "mail";
    if (dir == dir.parent_path()) break;
  }
  return root.parent_path() / "shared" / "corpus" / "mail";
}

void collect_html(GMimeObject*, GMimeObject* part, gpointer data) {
  if (!GMIME_IS_TEXT_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (!g_mime_content_type_is_type(type, "text", "html")) return;
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (text) static_cast<std::vector<std::string>*>(data)->emplace_back(text);
  g_free(text);
}

// The decoded text/html parts of every message in a gzipped mbox file.
std::vector<std::string> html_bodies(const fs::path& mbox_gz) {
  std::vector<std::string> bodies;
  GMimeStream* file = g_mime_stream_fs_open(mbox_gz.c_str(), O_RDONLY, 0, nullptr);
  if (!file) return bodies;
  GMimeStream* unzipped = g_mime_stream_filter_new(file);
  GMimeFilter* gunzip = g_mime_filter_gzip_new(GMIME_FILTER_GZIP_MODE_UNZIP, 0);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(unzipped), gunzip);
  GMimeParser* parser = g_mime_parser_new_with_stream(unzipped);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
  while (!g_mime_parser_eos(parser)) {
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (!message) break;
    g_mime_message_foreach(message, collect_html, &bodies);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(gunzip);
  g_object_unref(unzipped);
  g_object_unref(file);
  return bodies;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `pass` (one pass over `bytes` bytes) for at least `budget` seconds; MB/s.
double throughput(size_t bytes, double budget, const std::function<void()>& pass) {
  pass();  // warm-up
  size_t passes = 0;
  auto start = Clock::now();
  do {
    pass();
    ++passes;
  } while (seconds_since(start) < budget);
  return static_cast<double>(bytes) * static_cast<double>(passes) / 1e6 / seconds_since(start);
}

// Median milliseconds of `runs` calls.
double median_ms(int runs, const std::function<void()>& call) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    call();
    times.push_back(seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmo::html;
  fs::path dir = argc > 1 ? fs::path(argv[1]) : find_corpus();
  double budget = argc > 2 ? std::stod(argv[2]) : 3.0;
  if (!fs::is_directory(dir)) {
    std::printf("skipped: no corpus mail at %s\n", dir.c_str());
    return 0;
  }
  g_mime_init();
  std::vector<std::string> bodies;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(".mbox.gz")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto found = html_bodies(f);
    std::printf("%-28s %4zu text/html parts\n", f.filename().c_str(), found.size());
    bodies.insert(bodies.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  std::printf("%zu bodies, %.1f KB in all, largest %.1f KB\n\n", bodies.size(), static_cast<double>(bytes) / 1e3,
              bodies.empty() ? 0.0
                             : static_cast<double>(std::max_element(bodies.begin(), bodies.end(),
                                                                    [](auto& a, auto& b) { return a.size() < b.size(); })
                                                       ->size()) / 1e3);
  if (bodies.empty()) return 0;

  auto over_all = [&](const std::function<void(const std::string&)>& fn) {
    return [&bodies, fn] {
      for (const auto& b : bodies) fn(b);
    };
  };
  // For scale: one bare gumbo parse of the same bytes (the sanitizer parses twice).
  std::printf("gumbo parse alone (for scale)        %8.2f MB/s\n",
              throughput(bytes, budget, over_all([](const std::string& b) {
                GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, b.data(), b.size());
                gumbo_destroy_output(&kGumboDefaultOptions, out);
              })));
  std::printf("sanitize_email_html, images blocked  %8.2f MB/s\n",
              throughput(bytes, budget, over_all([](const std::string& b) { velmo::html::sanitize_email_html(b, false); })));
  std::printf("sanitize_email_html, images allowed  %8.2f MB/s\n",
              throughput(bytes, budget, over_all([](const std::string& b) { velmo::html::sanitize_email_html(b, true); })));
  std::printf("count_remote_images                  %8.2f MB/s\n",
              throughput(bytes, budget, over_all([](const std::string& b) { velmo::html::count_remote_images(b); })));
  std::printf("html_to_plain_text                   %8.2f MB/s\n",
              throughput(bytes, budget, over_all([](const std::string& b) { velmo::html::html_to_plain_text(b); })));

  // One message of 1 MiB: the bodies one after another, repeated as needed.
  std::string big;
  for (size_t i = 0; big.size() < (size_t{1} << 20); ++i) big += bodies[i % bodies.size()];
  big.resize(size_t{1} << 20);
  std::printf("\none 1 MiB message (corpus bodies joined), median of 9:\n");
  std::printf("  velmo::html::sanitize_email_html, blocked  %7.1f ms\n", median_ms(9, [&] { velmo::html::sanitize_email_html(big, false); }));
  std::printf("  velmo::html::sanitize_email_html, allowed  %7.1f ms\n", median_ms(9, [&] { velmo::html::sanitize_email_html(big, true); }));
  std::printf("  velmo::html::html_to_plain_text            %7.1f ms\n", median_ms(9, [&] { velmo::html::html_to_plain_text(big); }));
  g_mime_shutdown();
  return 0;
}
