// Per-thread connections and the registry the reaper walks.
//
// Each thread's connection is held by a thread_local holder whose destructor
// closes it when the thread ends; the registry additionally records the kernel
// thread id so that reap_dead_thread_conns() can close any connection whose
// thread is gone without having run its destructors.
#include "db/connection.hpp"

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/config.hpp"

namespace velmo::db {
namespace {

struct Entry {
  std::shared_ptr<Connection> conn;
  std::thread::id thread;
};

struct Registry {
  std::mutex mutex;
  std::map<pid_t, Entry> entries;  // by kernel thread id
};

Registry& registry() {
  static Registry r;  // the process-wide connection registry
  return r;
}

std::mutex& write_lock() {
  static std::mutex m;  // the process-wide write lock
  return m;
}

pid_t _tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool _thread_alive(pid_t tid) {
  std::error_code ec;
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
}

struct Holder {
  std::shared_ptr<Connection> conn;
  pid_t tid = 0;
  ~Holder() { release(); }
  void release() {
    if (!conn) return;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      auto it = r.entries.find(tid);
      if (it != r.entries.end() && it->second.conn == conn) r.entries.erase(it);
    }
    conn.reset();
  }
};

thread_local Holder t_holder;
thread_local bool t_in_tx = false;

std::shared_ptr<Connection> _open() {
  auto conn = std::make_shared<Connection>(config::database_path());
  // The busy handler must be in place before the first pragma: switching to WAL
  // (even when the file already is) needs a lock that another thread's write may
  // hold, and without a handler that fails at once with "database is locked".
  sqlite3_busy_timeout(conn->handle(), 5000);
  conn->exec("PRAGMA journal_mode=WAL");
  conn->exec("PRAGMA synchronous=NORMAL");
  conn->exec("PRAGMA foreign_keys=ON");
  conn->exec("PRAGMA busy_timeout=5000");
  return conn;
}

}  // namespace

Connection& get_conn() {
  if (t_holder.conn) return *t_holder.conn;
  auto conn = _open();
  pid_t tid = _tid();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A reused thread id replaces the old entry; its connection is released with it.
    r.entries[tid] = Entry{conn, std::this_thread::get_id()};
  }
  t_holder.conn = conn;
  t_holder.tid = tid;
  return *conn;
}

void close_thread_conn() { t_holder.release(); }

int reap_dead_thread_conns() {
  std::vector<std::shared_ptr<Connection>> dead;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      if (!_thread_alive(it->first)) {
        dead.push_back(std::move(it->second.conn));
        it = r.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  int n = static_cast<int>(dead.size());
  dead.clear();  // closes them outside the registry lock
  return n;
}

size_t registered_conn_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

void close_all_conns() {
  std::map<pid_t, Entry> old;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    old.swap(r.entries);
  }
  t_holder.conn.reset();
  old.clear();
}

std::mutex& migration_lock() {
  static std::mutex m;  // serialises settings writes and the migration runner
  return m;
}

Transaction::Transaction() {
  if (t_in_tx) throw std::logic_error("tx() must not be nested on one thread");
  lock_ = std::unique_lock(write_lock());
  conn_ = &get_conn();
  conn_->exec("BEGIN IMMEDIATE");
  t_in_tx = true;
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      conn_->exec("ROLLBACK");
    } catch (...) {
      // The rollback of a failed transaction may itself fail (nothing to roll back).
    }
  }
  t_in_tx = false;
}

void Transaction::commit() {
  conn_->exec("COMMIT");
  done_ = true;
}

}  // namespace velmo::db
