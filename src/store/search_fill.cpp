// Filling the current search index in the background, chunk by chunk.
#include "store/search_fill.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "html/mail_html.hpp"
#include "store/message_store.hpp"
#include "util/han_fold.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("search", log::Level::info);
  return logger;
}

struct Worker {
  std::mutex mutex;
  std::jthread thread;
};

Worker& _worker() {
  static Worker w;  // the one fill thread of the process
  return w;
}

struct Pending {
  long long id;
  std::string text;  // the derived body text; empty: the row keeps its own
};

// One chunk: returns true when the fill is complete.
bool _chunk() {
  auto& conn = db::get_conn();
  if (!db::search_index_pending(conn)) return true;
  auto state = conn.one("SELECT done_upto, last_id FROM emails_fts_fill");
  long long from = state->integer("done_upto");
  long long last = state->integer("last_id");
  // The HTML is turned into text before the write transaction, so the write
  // lock is held only for the writes.
  std::vector<Pending> rows;
  conn.each("SELECT id, body_text = '' AS blank, body_html FROM emails WHERE id > ? AND id <= ? ORDER BY id LIMIT ?",
            {from, last, static_cast<long long>(SEARCH_FILL_CHUNK)}, [&](const db::Row& r) {
              std::string text;
              if (r.integer("blank") != 0) text = body_text_of("", r.text("body_html"));
              rows.push_back({r.integer("id"), std::move(text)});
              return true;
            });
  long long upto = rows.empty() ? last : rows.back().id;
  return db::tx([&](db::Connection&) {
    // The fill state is read again: another process may have moved it on.
    if (!db::search_index_pending(conn)) return true;
    if (conn.one("SELECT done_upto FROM emails_fts_fill")->integer("done_upto") != from) return false;
    if (from == 0) db::prepare_search_fill(conn);
    for (const Pending& p : rows) {
      if (!p.text.empty()) {
        conn.run("UPDATE emails SET body_text = ?, snippet = ? WHERE id = ? AND body_text = ''",
                 {p.text, make_snippet(p.text), p.id});
      }
      // A row deleted since it was read is simply not indexed.
      conn.run("INSERT INTO emails_fts_next(rowid, subject, sender_text, body_text, to_text, cc_text) "
               "SELECT id, subject, sender_name || ' ' || sender_email, body_text, " +
                   db::search_addresses_sql("recipients") + ", " + db::search_addresses_sql("cc") +
                   " FROM emails WHERE id = ?",
               {p.id});
    }
    conn.run("UPDATE emails_fts_fill SET done_upto = ?", {upto});
    if (upto < last) return false;
    db::switch_search_index(conn);
    return true;
  });
}

}  // namespace

bool fill_search_index(std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  han::preload();
  long long chunks = 0;
  while (!stop.stop_requested()) {
    if (_chunk()) {
      if (chunks > 0) {
        _log().info("搜索索引已更新（{} 批，{:.1f} 秒）", chunks,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      return true;
    }
    ++chunks;
  }
  return false;
}

void start_search_fill() {
  Worker& w = _worker();
  std::lock_guard lock(w.mutex);
  if (w.thread.joinable()) return;
  w.thread = std::jthread([](std::stop_token stop) {
    try {
      // The fold table takes a moment to build; better here than in the first
      // search or the first stored message.
      han::preload();
      if (db::search_index_pending(db::get_conn())) fill_search_index(stop);
    } catch (const std::exception& e) {
      _log().error("搜索索引更新失败（下次启动时继续）: {}", e.what());
    }
    db::close_thread_conn();
  });
}

void stop_search_fill() {
  Worker& w = _worker();
  std::lock_guard lock(w.mutex);
  if (!w.thread.joinable()) return;
  w.thread.request_stop();
  w.thread.join();
  w.thread = {};
}

}  // namespace velmo::store
