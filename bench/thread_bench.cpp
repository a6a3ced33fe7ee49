// Conversations on a large mailbox: grouping from scratch, one message at a
// time, the conversation list, and agreement with notmuch's threads. Driven by
// bench/threads.sh.
//
//   thread_bench load DATA_DIR COUNT MBOX [MAILDIR]
//       Stores COUNT messages of the mbox (mboxrd) the way a sync stores them.
//       Where COUNT exceeds the corpus, copy k of a message has every id it
//       carries (Message-ID, In-Reply-To, References) prefixed with "ck.", so
//       each copy keeps the corpus's thread structure among its own messages.
//       MAILDIR, when given, receives the corpus's first copy unchanged for
//       notmuch.
//   thread_bench measure DATA_DIR RUNS
//       Forgets every thread and groups all stored mail again on this one
//       thread (the pass that follows an upgrade); then threads 1,000
//       messages one by one; then the conversation list of INBOX (first page)
//       and the message list, RUNS times each. Prints times and sizes.
//   thread_bench agree DATA_DIR NOTMUCH_JSON
//       Compares the stored threads with `notmuch show --format=json
//       --body=false '*'` output: a message agrees when the messages of its
//       thread are the same on both sides. Prints the share and examples.
#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/mime.hpp"
#include "store/message_store.hpp"
#include "store/thread_list.hpp"
#include "store/threads.hpp"
#include "util/text.hpp"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<std::string> read_mbox(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string msg, line;
  bool prev_blank = true, started = false;
  while (std::getline(in, line)) {
    if (prev_blank && line.rfind("From ", 0) == 0) {
      if (started) out.push_back(std::move(msg));
      msg.clear();
      started = true;
      prev_blank = false;
      continue;
    }
    std::string_view l = line;
    size_t gt = l.find_first_not_of('>');
    if (gt != std::string_view::npos && gt > 0 && l.substr(gt).rfind("From ", 0) == 0) l.remove_prefix(1);
    msg.append(l);
    msg += '\n';
    prev_blank = text::trim(line).empty();
  }
  if (started) out.push_back(std::move(msg));
  return out;
}

std::string copy_id(const std::string& id, long long copy) { return id.empty() ? id : "c" + std::to_string(copy) + "." + id; }

int load(const std::string& data_dir, long long count, const std::string& mbox, const std::string& maildir) {
  ::setenv("VELMO_DATA_DIR", data_dir.c_str(), 1);
  db::run_migrations();
  auto& c = db::get_conn();
  c.run("INSERT OR IGNORE INTO accounts(id, email, imap_server) VALUES(1, 'bench@velmo.test', 'localhost')");
  std::vector<std::string> raws = read_mbox(mbox);
  std::vector<mail::ParsedMessage> parsed;
  parsed.reserve(raws.size());
  for (const auto& r : raws) parsed.push_back(mail::parse_message(r));
  if (!maildir.empty()) {
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(std::filesystem::path(maildir) / sub);
    for (size_t i = 0; i < raws.size() && static_cast<long long>(i) < count; ++i) {
      std::ofstream(std::filesystem::path(maildir) / "cur" / (std::to_string(i) + ".bench:2,S"), std::ios::binary)
          << raws[i];
    }
  }
  auto start = Clock::now();
  c.exec("BEGIN");
  for (long long n = 0; n < count; ++n) {
    size_t i = static_cast<size_t>(n) % parsed.size();
    long long copy = n / static_cast<long long>(parsed.size());
    mail::ParsedMessage m = parsed[i];
    m.uid = n + 1;
    if (copy > 0) {
      auto own = mail::message_ids(m.message_id);
      m.message_id = own.empty() ? "" : "<" + copy_id(own.front(), copy) + ">";
      m.in_reply_to = copy_id(m.in_reply_to, copy);
      for (auto& r : m.references) r = copy_id(r, copy);
    }
    store::store_message(1, n % 5 == 4 ? "Lists" : "INBOX", m);
    if (n % 5000 == 4999) {
      c.exec("COMMIT");
      c.exec("BEGIN");
      std::fprintf(stderr, "%lld stored\n", n + 1);
    }
  }
  c.exec("COMMIT");
  c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  c.exec("ANALYZE");
  std::printf("stored %lld messages (%zu in the corpus) in %.1f s, threaded as stored\n", count, parsed.size(),
              ms_since(start) / 1000);
  return 0;
}

struct Stats {
  double median, p95;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

int measure(const std::string& data_dir, int runs) {
  ::setenv("VELMO_DATA_DIR", data_dir.c_str(), 1);
  db::run_migrations();
  auto& c = db::get_conn();
  long long messages = c.scalar("SELECT COUNT(*) FROM emails").value_or(0);

  c.exec("BEGIN");
  c.exec("UPDATE emails SET thread_id = NULL; DELETE FROM thread_keys; DELETE FROM threads;");
  c.exec("COMMIT");
  auto start = Clock::now();
  long long threaded = store::thread_unthreaded(std::stop_token());
  double scratch = ms_since(start);
  long long threads = c.scalar("SELECT COUNT(DISTINCT thread_id) FROM emails").value_or(0);
  long long largest = c.scalar("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM emails GROUP BY thread_id)").value_or(0);
  std::printf("messages %lld, threads %lld, largest thread %lld messages\n", messages, threads, largest);
  std::printf("grouping from scratch (one thread): %lld messages in %.2f s (%.1f us per message)\n", threaded,
              scratch / 1000, scratch * 1000 / static_cast<double>(std::max(threaded, 1LL)));

  // One message at a time, each in its own transaction, as a sync stores mail.
  std::vector<long long> ids;
  for (const auto& r : c.all("SELECT id FROM emails ORDER BY id")) ids.push_back(r.integer("id"));
  std::mt19937 rng(7);
  std::vector<double> one;
  for (int i = 0; i < 1000 && !ids.empty(); ++i) {
    long long id = ids[rng() % ids.size()];
    auto t = Clock::now();
    store::thread_message(id);
    one.push_back(ms_since(t));
  }
  Stats s = stats(one);
  std::printf("one message threaded: median %.3f ms, p95 %.3f ms (1000 messages)\n", s.median, s.p95);

  store::EmailListQuery inbox;
  inbox.folder = "INBOX";
  std::vector<double> thread_list, message_list;
  for (int i = 0; i < runs + 3; ++i) {
    auto t = Clock::now();
    Json tl = store::list_threads(inbox);
    if (i >= 3) thread_list.push_back(ms_since(t));
    t = Clock::now();
    Json ml = store::list_emails(inbox);
    if (i >= 3) message_list.push_back(ms_since(t));
    if (i == 0) std::printf("INBOX: %lld conversations, %lld messages\n", tl["total"].get<long long>(), ml["total"].get<long long>());
  }
  Stats tl = stats(thread_list), ml = stats(message_list);
  std::printf("conversation list, first page: median %.2f ms, p95 %.2f ms\n", tl.median, tl.p95);
  std::printf("message list, first page:      median %.2f ms, p95 %.2f ms\n", ml.median, ml.p95);
  return 0;
}

void collect_ids(const Json& node, std::vector<std::string>& out) {
  // A thread node is [message, [replies...]]; a message is an object with "id".
  if (node.is_object()) {
    if (node.contains("id") && node["id"].is_string()) out.push_back(node["id"]);
    return;
  }
  if (node.is_array()) {
    for (const auto& n : node) collect_ids(n, out);
  }
}

int agree(const std::string& data_dir, const std::string& json_path) {
  ::setenv("VELMO_DATA_DIR", data_dir.c_str(), 1);
  db::run_migrations();
  std::ifstream in(json_path);
  Json threads = Json::parse(in);
  std::map<std::string, size_t> nm_thread;  // message id -> notmuch thread
  std::vector<std::set<std::string>> nm_members;
  for (const auto& t : threads) {
    std::vector<std::string> ids;
    collect_ids(t, ids);
    nm_members.emplace_back(ids.begin(), ids.end());
    for (const auto& id : ids) nm_thread[id] = nm_members.size() - 1;
  }
  std::map<std::string, long long> ours;  // message id -> our thread
  std::map<long long, std::set<std::string>> our_members;
  std::map<std::string, std::string> subjects;
  for (const auto& r : db::get_conn().all("SELECT message_id, thread_id, subject FROM emails WHERE thread_id IS NOT NULL")) {
    auto own = mail::message_ids(r.text("message_id"));
    if (own.empty()) continue;
    ours[own.front()] = r.integer("thread_id");
    our_members[r.integer("thread_id")].insert(own.front());
    subjects[own.front()] = r.text("subject");
  }
  long long both = 0, same = 0, split = 0, joined = 0;
  std::vector<std::string> examples;
  for (const auto& [id, t] : ours) {
    auto it = nm_thread.find(id);
    if (it == nm_thread.end()) continue;
    ++both;
    std::set<std::string> mine, theirs;
    for (const auto& m : our_members[t]) if (nm_thread.count(m)) mine.insert(m);
    for (const auto& m : nm_members[it->second]) if (ours.count(m)) theirs.insert(m);
    if (mine == theirs) {
      ++same;
      continue;
    }
    if (mine.size() < theirs.size()) ++split; else ++joined;
    if (examples.size() < 12) {
      examples.push_back(id + "  \"" + text::utf8_prefix(subjects[id], 60) + "\"  ours " + std::to_string(mine.size()) +
                         ", notmuch " + std::to_string(theirs.size()));
    }
  }
  std::printf("messages on both sides: %lld; same thread: %lld (%.2f%%); ours smaller: %lld; ours larger: %lld\n", both,
              same, 100.0 * static_cast<double>(same) / static_cast<double>(std::max(both, 1LL)), split, joined);
  for (const auto& e : examples) std::printf("  differs: %s\n", e.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_mime_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "load") return load(args[1], std::stoll(args[2]), args[3], args.size() > 4 ? args[4] : "");
  if (args.size() == 3 && args[0] == "measure") return measure(args[1], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "agree") return agree(args[1], args[2]);
  std::fprintf(stderr,
               "usage: %s load DATA_DIR COUNT MBOX [MAILDIR] | measure DATA_DIR RUNS | agree DATA_DIR NOTMUCH_JSON\n",
               argv[0]);
  return 2;
}
