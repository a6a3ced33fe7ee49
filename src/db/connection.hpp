// Database access for every thread: one connection per thread, opened on first
// use with WAL, synchronous=NORMAL, foreign keys and a 5 s busy timeout, and
// registered so that connections of ended threads can be closed.
//
// Writes that must be atomic go through tx(), which holds the process-wide write
// lock and an immediate transaction; it must not be nested on one thread.
//
//   db::tx([&](db::Connection& c) {
//     c.run("DELETE FROM emails WHERE id = ?", {id});
//     c.run("INSERT INTO notifications(type, title) VALUES(?, ?)", {"x", "y"});
//   });
#pragma once
#include <mutex>
#include <type_traits>

#include "db/sqlite.hpp"

namespace velmo::db {

// The calling thread's connection (opened on first use).
Connection& get_conn();
// Closes and forgets the calling thread's connection; errors are ignored.
void close_thread_conn();
// Closes connections whose thread has ended; returns how many.
int reap_dead_thread_conns();
// Number of registered connections.
size_t registered_conn_count();
// Closes every registered connection (tests switch data directories with it;
// no other thread may be using the database meanwhile).
void close_all_conns();

// The lock serialising settings writes and the migration runner.
std::mutex& migration_lock();

// A scoped write transaction: write lock + BEGIN IMMEDIATE; commit() or, on
// destruction without commit, ROLLBACK (errors of the rollback ignored).
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Connection& conn() { return *conn_; }
  void commit();

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
  bool done_ = false;
};

template <class F>
auto tx(F&& fn) {
  Transaction t;
  if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
    fn(t.conn());
    t.commit();
  } else {
    auto result = fn(t.conn());
    t.commit();
    return result;
  }
}

}  // namespace velmo::db
