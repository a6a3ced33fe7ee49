// Latency of the message list and search through the HTTP API on a large
// mailbox, beside notmuch on the same messages. Driven by bench/email_api.sh.
//
//   email_api_bench load [--older-index] DATA_DIR MAILDIR COUNT MBOX...
//       Parses the mbox files (mboxrd) and stores COUNT messages into the
//       database of DATA_DIR the way a sync stores them, replicating the corpus
//       with fresh Message-IDs and UIDs where it is smaller; spreads them over
//       folders, read states and categories; writes the same messages (with the
//       same fresh Message-IDs) into MAILDIR/cur for notmuch. Real mail has
//       far more HTML-only messages than these list archives (28% of a random
//       sample of real-world mail), so 7 in 25 stored messages that have a
//       plain-text body are turned into HTML-only ones, for both sides. Prints
//       the share of messages with only an HTML body. With --older-index the database is
//       left as the version before the current search index wrote it (schema
//       up to migration 28, HTML-only messages without text, the older index),
//       so that a start of the service measures the upgrade.
//   email_api_bench counts DATA_DIR WORD...
//       How many stored messages each search finds (to choose the queries).
//   email_api_bench growth DATA_DIR
//       Builds the search index of the stored mail twice beside the current
//       one, without and with the recipients, and prints what they add.
//   email_api_bench measure PORT RUNS NOTMUCH_CONFIG NAME=QUERY...
//       For each case: RUNS requests (after 3 warm-ups) over one keep-alive
//       connection; median and 95th percentile in ms. The access token comes
//       from the environment (VELMO_ACCESS_TOKEN). A search case (QUERY
//       starting with "q=") also runs `notmuch search --limit=50 Q` and
//       `notmuch count Q` RUNS times each and prints both hit counts and the
//       ratio; Q is the search text, or what follows "||" in QUERY when
//       notmuch spells the query differently ("q=a -b||a and not b").
#include <gmime/gmime.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/mime.hpp"
#include "store/email_list.hpp"
#include "store/message_store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> read_mbox(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string msg;
  std::string line;
  bool prev_blank = true;
  bool started = false;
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

// The raw message with a new Message-ID header in front; the old one renamed.
std::string with_message_id(const std::string& raw, const std::string& id) {
  size_t header_end = raw.find("\n\n");
  std::string head = raw.substr(0, header_end);
  std::string lower = text::lower_ascii(head);
  size_t pos = lower.rfind("message-id:", 0) == 0 ? 0 : lower.find("\nmessage-id:");
  if (pos != std::string::npos) head.insert(pos == 0 ? 0 : pos + 1, "X-Original-");
  std::string out = "Message-ID: " + id + "\n" + head;
  if (header_end != std::string::npos) out += raw.substr(header_end);
  return out;
}

bool is_html_only(const mail::ParsedMessage& m) { return text::trim(m.body_text).empty() && !m.body_html.empty(); }

// The message with its body replaced by the same text as a simple HTML
// newsletter would carry it (paragraphs, line breaks, escaped), and the
// headers that described the old body dropped (continuation lines included).
std::string html_only_variant(const std::string& raw, const std::string& body_text) {
  size_t header_end = raw.find("\n\n");
  std::string head = raw.substr(0, header_end);
  std::string out;
  bool skipping = false;
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) {
      std::string lower = text::lower_ascii(line);
      skipping = lower.rfind("content-", 0) == 0 || lower.rfind("mime-version:", 0) == 0;
    }
    if (!skipping) out += line + "\n";
  }
  out += "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n";
  out += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>p{margin:0 0 1em;font:14px sans-serif}</style>"
         "</head><body><table role=\"presentation\" width=\"100%\"><tr><td><p>";
  bool blank_run = false;
  for (char ch : body_text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': break;
      case '\n':
        if (blank_run) {
          out += "</p><p>";
          blank_run = false;
        } else {
          out += "<br>";
          blank_run = true;
        }
        continue;
      default: out += ch;
    }
    blank_run = false;
  }
  out += "</p></td></tr></table></body></html>\n";
  return out;
}

// The older index's insert trigger, as migration 2 creates it.
constexpr const char* OLDER_FTS_TRIGGER =
    "CREATE TRIGGER IF NOT EXISTS emails_fts_ai AFTER INSERT ON emails BEGIN "
    "INSERT INTO emails_fts(rowid, subject, sender_text, body_text) "
    "VALUES (new.id, new.subject, new.sender_name || ' ' || new.sender_email, new.body_text); END";

int load(const std::string& data_dir, const std::string& maildir, long long count, std::vector<std::string> files,
         bool older_index) {
  ::setenv("VELMO_DATA_DIR", data_dir.c_str(), 1);
  if (older_index) {
    std::vector<db::Migration> older;
    for (const auto& m : db::migration_list()) {
      // Conversations came later, but the store threads every message it
      // writes, so their tables come first.
      if (m.version <= 28 || m.version == 38) older.push_back(m);
    }
    db::run_migrations(older);
  } else {
    db::run_migrations();
  }
  auto& c = db::get_conn();
  // The older index is written in one pass at the end, from the rows as the
  // older version stored them.
  if (older_index) {
    c.exec("DROP TRIGGER emails_fts_ai");
    // Columns today's store writes that later migrations add (their upgrade
    // skips a column that exists).
    c.exec("ALTER TABLE emails ADD COLUMN answered INTEGER NOT NULL DEFAULT 0");
    c.exec("ALTER TABLE emails ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0");
  }
  c.run("INSERT OR IGNORE INTO accounts(id, email, imap_server) VALUES(1, 'bench@velmo.test', 'localhost')");
  std::vector<std::string> raws;
  for (const auto& f : files) {
    auto part = read_mbox(f);
    raws.insert(raws.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  std::fprintf(stderr, "parsing %zu messages\n", raws.size());
  std::vector<mail::ParsedMessage> parsed;
  parsed.reserve(raws.size());
  for (const auto& r : raws) parsed.push_back(mail::parse_message(r));
  // The HTML-only variant of each message that has a plain-text body, parsed
  // by the same parser a sync uses.
  std::vector<std::string> html_raws(raws.size());
  std::vector<mail::ParsedMessage> html_parsed(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    if (is_html_only(parsed[i]) || text::trim(parsed[i].body_text).empty()) continue;
    html_raws[i] = html_only_variant(raws[i], parsed[i].body_text);
    html_parsed[i] = mail::parse_message(html_raws[i]);
  }
  std::filesystem::create_directories(std::filesystem::path(maildir) / "cur");
  std::filesystem::create_directories(std::filesystem::path(maildir) / "new");
  std::filesystem::create_directories(std::filesystem::path(maildir) / "tmp");
  static const char* FOLDERS[] = {"INBOX", "INBOX", "INBOX", "INBOX", "INBOX", "INBOX", "INBOX",
                                  "Lists",  "Sent",  "Archive"};
  auto start = Clock::now();
  long long html_only = 0;
  std::vector<long long> html_only_ids;
  c.exec("BEGIN");
  for (long long n = 0; n < count; ++n) {
    size_t i = static_cast<size_t>(n) % parsed.size();
    long long copy = n / static_cast<long long>(parsed.size());
    std::string id = "<bench." + std::to_string(copy) + "." + std::to_string(i) + "@velmo.test>";
    bool as_html = n % 25 < 7 && !html_raws[i].empty();
    mail::ParsedMessage m = as_html ? html_parsed[i] : parsed[i];
    m.uid = n + 1;
    m.message_id = id;
    m.flags.clear();
    long long row_id = store::store_message(1, FOLDERS[n % 10], m).id;
    if (is_html_only(m)) {
      ++html_only;
      if (older_index) html_only_ids.push_back(row_id);
    }
    std::ofstream(std::filesystem::path(maildir) / "cur" / (std::to_string(n) + ".bench:2,S"), std::ios::binary)
        << with_message_id(as_html ? html_raws[i] : raws[i], id);
    if (n % 2000 == 1999) {
      c.exec("COMMIT");
      c.exec("BEGIN");
      std::fprintf(stderr, "%lld stored\n", n + 1);
    }
  }
  c.exec("COMMIT");
  if (older_index) {
    c.exec("BEGIN");
    for (long long id : html_only_ids) c.run("UPDATE emails SET body_text = '', snippet = '' WHERE id = ?", {id});
    c.exec("INSERT INTO emails_fts(rowid, subject, sender_text, body_text) "
           "SELECT id, subject, sender_name || ' ' || sender_email, body_text FROM emails");
    c.exec(OLDER_FTS_TRIGGER);
    c.exec("COMMIT");
  }
  std::printf("HTML-only messages: %lld of %lld (%.1f%%)\n", html_only, count,
              100.0 * static_cast<double>(html_only) / static_cast<double>(count));
  // Read states, categories and archive marks spread over the mailbox.
  c.run("UPDATE emails SET is_read = (id % 10 < 7), archived_local = (id % 50 = 0), "
        "category = CASE id % 7 WHEN 0 THEN 'work' WHEN 1 THEN 'personal' WHEN 2 THEN 'notification' "
        "WHEN 3 THEN 'promo' WHEN 4 THEN 'social' WHEN 5 THEN 'verification' ELSE '' END");
  c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  c.exec("ANALYZE");
  std::fprintf(stderr, "stored %lld messages in %.1f s\n", count,
               std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

int counts(const std::string& data_dir, const std::vector<std::string>& words) {
  ::setenv("VELMO_DATA_DIR", data_dir.c_str(), 1);
  for (const auto& w : words) {
    store::EmailListQuery q;
    q.q = w;
    q.limit = 1;
    std::printf("%-24s %lld\n", w.c_str(), store::list_emails(q)["total"].get<long long>());
  }
  return 0;
}

// The index of the mail in DATA_DIR/velmo.db built twice more beside the
// current one, without and with the To and Cc columns: what the recipients add.
int growth(const std::string& data_dir) {
  ::setenv("VELMO_DATA_DIR", data_dir.c_str(), 1);
  auto& c = db::get_conn();
  auto bytes = [&] {
    return c.scalar("SELECT (p.page_count - f.freelist_count) * s.page_size "
                    "FROM pragma_page_count p, pragma_freelist_count f, pragma_page_size s")
        .value_or(0);
  };
  const char* addresses = "(SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid({0}) THEN {0} ELSE '[]' END))";
  auto of = [&](const char* column) {
    std::string expr = addresses;
    for (size_t at; (at = expr.find("{0}")) != std::string::npos;) expr.replace(at, 3, column);
    return expr;
  };
  auto build = [&](const std::string& name, const std::string& columns, const std::string& values) {
    long long before = bytes();
    auto start = Clock::now();
    c.exec("CREATE VIRTUAL TABLE " + name + " USING fts5(" + columns +
           ", content='', columnsize=0, tokenize='velmo_trigram')");
    c.exec("INSERT INTO " + name + "(rowid, " + columns + ") SELECT id, " + values + " FROM emails");
    std::printf("%-28s %8.1f MB  (built in %.1f s)\n", name.c_str(), static_cast<double>(bytes() - before) / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count());
    return bytes() - before;
  };
  std::string base = "subject, sender_name || ' ' || sender_email, body_text";
  long long plain = build("index_without_recipients", "subject, sender_text, body_text", base);
  long long full = build("index_with_recipients", "subject, sender_text, body_text, to_text, cc_text",
                         base + ", " + of("recipients") + ", " + of("cc"));
  std::printf("index growth from recipients: %.1f %%\n", 100.0 * static_cast<double>(full - plain) / static_cast<double>(plain));
  return 0;
}

struct Stats {
  double median = 0, p95 = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.95)};
}

std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// Wall time of one run of the command, its output discarded.
double run_ms(const std::vector<std::string>& argv, const std::string& config) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The output of `notmuch count QUERY`, or -1.
long long notmuch_count(const std::string& query, const std::string& config) {
  std::string command = "NOTMUCH_CONFIG='" + config + "' notmuch count '";
  for (char ch : query) command += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  command += "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  long long n = -1;
  if (std::fscanf(p, "%lld", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

int measure(int port, int runs, const std::string& notmuch_config, const std::vector<std::string>& cases) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(120, 0);
  // The service answers only requests that carry its access token.
  if (const char* token = std::getenv("VELMO_ACCESS_TOKEN")) {
    client.set_default_headers({{"Cookie", std::string("velmo_token=") + token}});
  }
  std::printf("%-26s %10s %10s %8s | %12s %12s %8s %8s\n", "case", "median ms", "p95 ms", "hits", "notmuch ms",
              "nm count ms", "nm hits", "ratio");
  for (const auto& c : cases) {
    auto eq = c.find('=');
    std::string name = c.substr(0, eq);
    std::string query = c.substr(eq + 1);  // the API query string, e.g. q=kernel&limit=50
    // "q=TEXT||NOTMUCH QUERY": notmuch is given its own spelling of the query.
    std::string nm_query;
    if (auto bar = query.find("||"); bar != std::string::npos) {
      nm_query = query.substr(bar + 2);
      query = query.substr(0, bar);
    }
    std::string path = "/api/emails?" + query;
    std::string search_text;
    if (query.rfind("q=", 0) == 0) {
      auto amp = query.find('&');
      search_text = query.substr(2, amp == std::string::npos ? std::string::npos : amp - 2);
      path = "/api/emails?q=" + url_encode(search_text) + (amp == std::string::npos ? "" : query.substr(amp));
      if (nm_query.empty()) nm_query = search_text;
    }
    long long total = -1;
    std::vector<double> ms;
    for (int i = 0; i < runs + 3; ++i) {
      auto t = Clock::now();
      auto res = client.Get(path);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (!res || res->status != 200) {
        std::fprintf(stderr, "%s: request failed\n", name.c_str());
        return 1;
      }
      if (i >= 3) ms.push_back(took);
      total = nlohmann::json::parse(res->body)["total"].get<long long>();
    }
    Stats s = stats(ms);
    std::printf("%-26s %10.2f %10.2f %8lld", name.c_str(), s.median, s.p95, total);
    std::fflush(stdout);  // before fork(), or the child flushes the same buffered line again
    if (!search_text.empty() && !notmuch_config.empty()) {
      std::vector<double> nm, nc;
      for (int i = 0; i < runs; ++i) {
        nm.push_back(run_ms({"notmuch", "search", "--limit=50", "--sort=newest-first", nm_query}, notmuch_config));
        nc.push_back(run_ms({"notmuch", "count", nm_query}, notmuch_config));
      }
      Stats n = stats(nm);
      Stats k = stats(nc);
      std::printf(" | %12.2f %12.2f %8lld %8.2f   [notmuch: %s]", n.median, k.median,
                  notmuch_count(nm_query, notmuch_config), s.median / n.median, nm_query.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  log::set_console(false);
  if (args.size() >= 4 && args[0] == "load") {
    g_mime_init();
    bool older = args[1] == "--older-index";
    if (older) args.erase(args.begin() + 1);
    return load(args[1], args[2], std::stoll(args[3]), std::vector<std::string>(args.begin() + 4, args.end()), older);
  }
  if (args.size() >= 2 && args[0] == "counts") {
    return counts(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 2 && args[0] == "growth") return growth(args[1]);
  if (args.size() >= 4 && args[0] == "measure") {
    return measure(std::stoi(args[1]), std::stoi(args[2]), args[3],
                   std::vector<std::string>(args.begin() + 4, args.end()));
  }
  std::fprintf(stderr,
               "usage: %s load [--older-index] DATA_DIR MAILDIR COUNT MBOX... | counts DATA_DIR WORD... | "
               "measure PORT RUNS NOTMUCH_CONFIG NAME=QUERY... | growth DATA_DIR\n",
               argv[0]);
  return 2;
}
