// Threading stored messages: the incremental grouping and its background pass.
#include "store/threads.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "mail/mime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

// Sorts messages into conversations through the `thread_keys` table, which maps each message id of
// an account to a thread. The public entry points turn a stored row or a freshly parsed message
// into a `Message`, and `_thread` finds, merges or creates its thread within one transaction.
// `subject_key` and `is_reply_subject` feed the fallback used when no id is known, and the check
// for reused ids. The background pass runs the same routine over rows without a thread, on a
// single worker that start and stop share under a mutex.
const log::Logger& _log() {
  static const log::Logger logger("threads", log::Level::info);
  return logger;
}

// Both the read limit and the transaction size: 1,200 unthreaded messages take three transactions,
// of 500, 500 and 200.
constexpr long long FILL_CHUNK = 500;

// Reply and forward prefixes, compared case-insensitively for ASCII.
const std::string_view PREFIXES[] = {"re", "fw", "fwd", "aw", "回复", "答复", "转发", "回覆", "轉寄", "轉發"};

// Length of a colon (ASCII or full-width) at the start of `s`, or 0.
size_t _colon(std::string_view s) {
  if (!s.empty() && s[0] == ':') return 1;
  if (s.substr(0, 3) == "\xEF\xBC\x9A") return 3;  // U+FF1A
  return 0;
}

// Length of one reply prefix at the start of `s` ("Re:", "RE[2]:", "回复："), or 0.
size_t _prefix(std::string_view s) {
  for (std::string_view p : PREFIXES) {
    // A match here is provisional, since "Report" also begins with "re"; only the colon test below
    // decides. "Fwd:" fails under "fw" at the "d" and goes on to "fwd".
    if (s.size() < p.size() || text::lower_ascii(s.substr(0, p.size())) != p) continue;
    size_t at = p.size();
    if (at < s.size() && (s[at] == '[' || s[at] == '(')) {  // a reply count
      char close = s[at] == '[' ? ']' : ')';
      size_t end = s.find(close, at);
      // The brackets hold at most three characters: "Re[123]:" gives a distance of 4 and passes,
      // "Re[1234]:" gives 5 and does not.
      if (end == std::string_view::npos || end - at > 4) continue;
      at = end + 1;
    }
    while (at < s.size() && s[at] == ' ') ++at;
    if (size_t colon = _colon(s.substr(at))) return at + colon;
  }
  return 0;
}

std::string_view _trim_front(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.substr(0, 3) == "\xE3\x80\x80") return _trim_front(s.substr(3));  // ideographic space
  return s;
}

// Input of `_thread` for stored and unstored messages alike; `id` 0 marks one that has no row yet.
// `refs` is a space-separated list.
struct Message {
  long long id = 0;
  long long account_id = 0;
  std::string message_id;
  std::string in_reply_to;
  std::string refs;
  std::string subject;
  std::string date;  // the sort key; empty when the message has no date
};

std::optional<Message> _load(db::Connection& c, long long email_id) {
  auto r = c.one(
      "SELECT id, account_id, message_id, in_reply_to, refs, subject, COALESCE(date_sort, date, '') AS d "
      "FROM emails WHERE id = ?",
      {email_id});
  if (!r) return std::nullopt;
  return Message{r->integer("id"),   r->integer("account_id"), r->text("message_id"), r->text("in_reply_to"),
                 r->text("refs"),    r->text("subject"),        r->text("d")};
}

// Emails and keys move before the thread row goes, so neither is left naming a deleted thread. The
// caller's transaction makes the three statements one step.
void _merge(db::Connection& c, long long into, long long from) {
  c.run("UPDATE emails SET thread_id = ? WHERE thread_id = ?", {into, from});
  c.run("UPDATE thread_keys SET thread_id = ? WHERE thread_id = ?", {into, from});
  c.run("DELETE FROM threads WHERE id = ?", {from});
}

// Collects the message's ids, looks up their threads, falls back to the subject, then merges or
// creates, and records every id under the result. Needs an open transaction, as the lookups and
// the writes depend on each other.
long long _thread(db::Connection& c, const Message& m) {
  const std::string skey = subject_key(m.subject);
  std::string own;
  bool reused = false;
  if (auto ids = mail::message_ids(m.message_id); !ids.empty()) own = ids.front();
  if (!own.empty()) {
    // The id is taken: by this same message stored before (another folder, a
    // copy sent to oneself), or by a different message of a mailer that
    // reuses ids, which must not join that conversation.
    if (auto t = c.scalar("SELECT thread_id FROM thread_keys WHERE account_id = ? AND message_key = ?",
                          {m.account_id, own})) {
      // An id that was only referred to has a key but no other email carrying it, so it doesn't
      // count as reused. Excluding `m.id` keeps a stored message from being compared with itself.
      auto other = c.one(
          "SELECT subject FROM emails WHERE thread_id = ? AND id <> ? AND message_id IN (?, ?) LIMIT 1",
          {*t, m.id, own, "<" + own + ">"});
      reused = other && subject_key(other->text("subject")) != skey;
    }
  }
  std::vector<std::string> keys;
  auto add = [&](const std::string& k) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  // Leaving a reused id out keeps the lookup from finding the other message's thread and the
  // upsert from redirecting its key.
  if (!reused) add(own);
  for (const auto& k : text::split(m.refs, ' ')) add(k);
  add(m.in_reply_to);

  // Ordered and free of duplicates, so the first element is the lowest thread id: with {4, 9, 12},
  // threads 9 and 12 merge into 4.
  std::set<long long> found;
  for (const auto& k : keys) {
    if (auto t = c.scalar("SELECT thread_id FROM thread_keys WHERE account_id = ? AND message_key = ?",
                          {m.account_id, k}))
      found.insert(*t);
  }
  // A bare "Re:" has an empty key and would match every thread without a subject, and a message
  // without a date can't be measured against the day window, which reaches both backwards and
  // forwards.
  if (found.empty() && !skey.empty() && !m.date.empty() && is_reply_subject(m.subject)) {
    auto t = c.scalar(
        "SELECT t.id FROM threads t WHERE t.account_id = ? AND t.subject_key = ? AND EXISTS ("
        "SELECT 1 FROM emails e WHERE e.thread_id = t.id AND e.id <> ? "
        "AND abs(julianday(COALESCE(e.date_sort, e.date)) - julianday(?)) <= ?) ORDER BY t.id DESC LIMIT 1",
        {m.account_id, skey, m.id, m.date, static_cast<long long>(SUBJECT_WINDOW_DAYS)});
    if (t) found.insert(*t);
  }
  long long thread;
  if (found.empty()) {
    // The subject key is set only here; later members and merges leave the surviving thread's key
    // as it is.
    c.run("INSERT INTO threads(account_id, subject_key) VALUES(?, ?)", {m.account_id, skey});
    thread = c.last_insert_id();
  } else {
    thread = *found.begin();  // the oldest
    for (auto it = std::next(found.begin()); it != found.end(); ++it) _merge(c, thread, *it);
  }
  // A reused id is kept under a name of its own, so that replies naming it
  // still find one of the messages that carried it.
  if (reused) keys.push_back(own + "#" + std::to_string(thread));
  for (const auto& k : keys) {
    c.run("INSERT INTO thread_keys(account_id, message_key, thread_id) VALUES(?, ?, ?) "
          "ON CONFLICT(account_id, message_key) DO UPDATE SET thread_id = excluded.thread_id",
          {m.account_id, k, thread});
  }
  // With `id` 0 there is no row to update; the caller puts the returned thread into the row it
  // stores.
  if (m.id != 0) c.run("UPDATE emails SET thread_id = ? WHERE id = ?", {thread, m.id});
  return thread;
}

// `mutex` guards starting, stopping and replacing `thread`. A `jthread` still running at
// destruction is asked to stop and joined.
struct Worker {
  std::mutex mutex;
  std::jthread thread;
};

Worker& _worker() {
  static Worker w;  // the one threading pass of the process
  return w;
}

}  // namespace

std::string subject_key(std::string_view subject) {
  std::string_view s = _trim_front(subject);
  // Strip prefixes; "[list] Re: x" keeps its tag, as the list's first message has it.
  for (size_t n; (n = _prefix(s)) > 0;) s = _trim_front(s.substr(n));
  std::string out;
  // Set when white space follows text, and written out only before the next character, so runs
  // shrink to one space and trailing space vanishes: "Re:  Big   Plan " becomes "big plan".
  bool blank = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

bool is_reply_subject(std::string_view subject) { return _prefix(_trim_front(subject)) > 0; }

long long thread_message(long long email_id) {
  db::Connection& conn = db::get_conn();
  // Inside an open transaction the work joins it, and commits or rolls back with the caller's
  // other writes.
  if (conn.in_transaction()) {
    auto m = _load(conn, email_id);
    return m ? _thread(conn, *m) : 0;
  }
  return db::tx([&](db::Connection& c) -> long long {
    auto m = _load(c, email_id);
    return m ? _thread(c, *m) : 0;
  });
}

long long thread_for_new(long long account_id, const mail::ParsedMessage& message, const std::string& date) {
  // References are joined with the space that `_thread` splits on.
  Message m{0, account_id, message.message_id, message.in_reply_to, text::join(message.references, " "),
            message.subject, date};
  db::Connection& conn = db::get_conn();
  if (conn.in_transaction()) return _thread(conn, m);
  return db::tx([&](db::Connection& c) { return _thread(c, m); });
}

long long thread_unthreaded(const std::stop_token& stop) {
  long long done = 0;
  long long after = 0;
  while (!stop.stop_requested()) {
    // The ids are gathered before any update, because threading a row removes it from the set
    // being read.
    std::vector<long long> ids;
    db::get_conn().each("SELECT id FROM emails INDEXED BY idx_emails_unthreaded WHERE thread_id IS NULL AND id > ? "
                        "ORDER BY id LIMIT ?",
                        {after, FILL_CHUNK}, [&](const db::Row& r) {
                          ids.push_back(r.integer("id"));
                          return true;
                        });
    if (ids.empty()) break;
    // Moves past the whole chunk, skipped rows included, so no id is read twice in a pass.
    after = ids.back();
    done += db::tx([&](db::Connection& c) {
      long long n = 0;
      for (long long id : ids) {
        auto m = _load(c, id);
        // Threaded meanwhile as it was stored, or deleted.
        if (!m || c.scalar("SELECT thread_id FROM emails WHERE id = ?", {id})) continue;
        _thread(c, *m);
        ++n;
      }
      return n;
    });
  }
  return done;
}

void start_thread_fill() {
  Worker& w = _worker();
  std::lock_guard lock(w.mutex);
  // A finished thread stays joinable until it is joined, so a second start does nothing until
  // `stop_thread_fill` has run.
  if (w.thread.joinable()) return;
  w.thread = std::jthread([](std::stop_token stop) {
    // An exception leaving the thread function would end the process. Chunks already committed
    // stay threaded.
    try {
      auto start = std::chrono::steady_clock::now();
      long long n = thread_unthreaded(stop);
      if (n > 0) {
        _log().info("{} 封邮件已归入会话（{:.1f} 秒）", n,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    } catch (const std::exception& e) {
      _log().error("会话整理失败（下次启动时继续）: {}", e.what());
    }
    // Runs on the worker itself, after success and failure alike, since the connection belongs to
    // the calling thread.
    db::close_thread_conn();
  });
}

void stop_thread_fill() {
  Worker& w = _worker();
  std::lock_guard lock(w.mutex);
  if (!w.thread.joinable()) return;
  // The pass looks at the request only between chunks, so the join can wait for a full chunk. The
  // worker never takes `mutex`, so holding it here can't deadlock.
  w.thread.request_stop();
  w.thread.join();
  w.thread = {};
}

}  // namespace velmo::store
