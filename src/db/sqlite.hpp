// A thin RAII layer over SQLite's C API: a connection with a cache of prepared
// statements, parameters bound from a list, and rows read by column name.
//
//   auto row = conn.one("SELECT id, email FROM accounts WHERE id = ?", {account_id});
//   if (row) use(row->integer("id"), row->text("email"));
//
// A Connection belongs to one thread at a time (see db/connection.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::db {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  bool is_constraint() const { return (code_ & 0xff) == 19; }  // SQLITE_CONSTRAINT
  bool is_busy() const { return (code_ & 0xff) == 5; }         // SQLITE_BUSY

 private:
  int code_;
};

struct Blob {
  std::string bytes;
};

// A value read from or bound to a statement.
using Value = std::variant<std::monostate, long long, double, std::string, Blob>;

// A bound parameter; converts from the usual C++ types.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::monostate) {}
  Param(bool v) : v_(static_cast<long long>(v)) {}
  Param(int v) : v_(static_cast<long long>(v)) {}
  Param(long v) : v_(static_cast<long long>(v)) {}
  Param(long long v) : v_(v) {}
  Param(unsigned v) : v_(static_cast<long long>(v)) {}
  Param(unsigned long v) : v_(static_cast<long long>(v)) {}
  Param(unsigned long long v) : v_(static_cast<long long>(v)) {}
  Param(double v) : v_(v) {}
  Param(const char* v) : v_(std::string(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(const std::string& v) : v_(v) {}
  Param(std::string&& v) : v_(std::move(v)) {}
  Param(Blob v) : v_(std::move(v)) {}
  Param(const Value& v) : v_(v) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) v_ = Param(*v).v_;
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Params = std::initializer_list<Param>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::string& name(size_t i) const { return (*names_)[i]; }
  const Value& at(size_t i) const { return values_[i]; }
  bool has(std::string_view column) const;
  // Throws std::out_of_range for a column that is not in the row.
  const Value& operator[](std::string_view column) const;
  bool is_null(std::string_view column) const;
  long long integer(std::string_view column, long long def = 0) const;
  double real(std::string_view column, double def = 0) const;
  std::string text(std::string_view column, std::string def = {}) const;
  std::optional<long long> opt_integer(std::string_view column) const;
  std::optional<std::string> opt_text(std::string_view column) const;
  // The row as a JSON object of its columns (blobs are left out).
  Json to_json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection {
 public:
  // Opens (creating) the database file. Throws SqliteError.
  explicit Connection(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // Runs one statement; the number of rows it changed.
  int run(std::string_view sql, Params params = {});
  int run_vec(std::string_view sql, const std::vector<Param>& params);
  std::optional<Row> one(std::string_view sql, Params params = {});
  std::optional<Row> one_vec(std::string_view sql, const std::vector<Param>& params);
  std::vector<Row> all(std::string_view sql, Params params = {});
  std::vector<Row> all_vec(std::string_view sql, const std::vector<Param>& params);
  // Calls `fn` for each row as it is stepped; return false from fn to stop early.
  void each(std::string_view sql, const std::vector<Param>& params, const std::function<bool(const Row&)>& fn);
  // The first column of the first row, when it is an integer.
  std::optional<long long> scalar(std::string_view sql, Params params = {});

  long long last_insert_id() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  struct Cached;
  sqlite3_stmt* _prepare(std::string_view sql, bool& from_cache);
  void _release(sqlite3_stmt* stmt, bool from_cache);
  void _bind(sqlite3_stmt* stmt, const Param* params, size_t count);
  [[noreturn]] void _fail(int rc, std::string_view what) const;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<sqlite3_stmt*, bool> busy_;
};

}  // namespace velmo::db
