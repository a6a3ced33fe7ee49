// SQLite wrapper. Statements are prepared once per connection and reused; a
// statement still being stepped (nested use of the same SQL) gets a fresh one.
#include "db/sqlite.hpp"
#include "db/text_search.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo::db {
namespace {

// Goes by the storage class of this value in this row, not by the declared column type, so one
// column can yield different alternatives from row to row.
Value _column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      // The pointer is fetched before the byte count because fetching the text may convert the
      // value, and the count must describe the converted form. The bytes are copied since SQLite's
      // buffer lasts only until the next step or reset. The explicit length keeps embedded NULs.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob; the empty literal gives std::string
      // a valid source for its zero bytes.
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default: return std::monostate{};
  }
}

// The list is shared by pointer, so the rows of one result carry a single copy of the names and
// stay usable after the statement is released.
std::shared_ptr<const std::vector<std::string>> _names(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

Row _row(sqlite3_stmt* stmt, const std::shared_ptr<const std::vector<std::string>>& names) {
  std::vector<Value> values;
  int n = sqlite3_column_count(stmt);
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(_column(stmt, i));
  return Row(names, std::move(values));
}

}  // namespace

// ---- Row -------------------------------------------------------------------

bool Row::has(std::string_view column) const {
  for (const auto& n : *names_) {
    if (n == column) return true;
  }
  return false;
}

const Value& Row::operator[](std::string_view column) const {
  // Takes the first match: with two columns called "id" from a join, the second is reachable only
  // through at().
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return values_[i];
  }
  throw std::out_of_range("no column " + std::string(column));
}

bool Row::is_null(std::string_view column) const {
  return std::holds_alternative<std::monostate>((*this)[column]);
}

// Converts where it can: a double loses its fraction (2.9 gives 2) and text is read up to its
// first non-digit ("12abc" gives 12). NULL, blobs and text without a leading number give `def`.
long long Row::integer(std::string_view column, long long def) const {
  const Value& v = (*this)[column];
  if (auto p = std::get_if<long long>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<long long>(*p);
  if (auto p = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*p);
    } catch (...) {
      return def;
    }
  }
  return def;
}

// Unlike integer(), this does not parse text: a stored "1.5" gives `def`.
double Row::real(std::string_view column, double def) const {
  const Value& v = (*this)[column];
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<long long>(&v)) return static_cast<double>(*p);
  return def;
}

std::string Row::text(std::string_view column, std::string def) const {
  const Value& v = (*this)[column];
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<long long>(&v)) return std::to_string(*p);
  // Formats with the shortest digits that read back as the same double, so 0.1 gives "0.1" without
  // trailing noise.
  if (auto p = std::get_if<double>(&v)) return fmt::format("{}", *p);
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  return def;
}

// Only SQL NULL gives nullopt; a value integer() cannot convert, such as the text "abc", comes
// back as its default 0.
std::optional<long long> Row::opt_integer(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

std::optional<std::string> Row::opt_text(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// Walks by position, so for columns of the same name a later non-blob value overwrites the earlier
// one, the reverse of operator[].
Json Row::to_json() const {
  Json out = Json::object();
  for (size_t i = 0; i < values_.size(); ++i) {
    const Value& v = values_[i];
    const std::string& name = (*names_)[i];
    if (auto p = std::get_if<long long>(&v)) {
      out[name] = *p;
    } else if (auto p = std::get_if<double>(&v)) {
      out[name] = *p;
    } else if (auto p = std::get_if<std::string>(&v)) {
      out[name] = *p;
    } else if (std::holds_alternative<std::monostate>(v)) {
      out[name] = nullptr;
    }
  }
  return out;
}

// ---- Connection --------------------------------------------------------------

Connection::Connection(const std::filesystem::path& path) {
  // Must come before the open, because SQLite runs automatic extensions only while a connection is
  // being opened.
  register_text_search();  // the search index's tokenizer, on every connection
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The message is copied first, and the closing happens here because the destructor does not
    // run for a constructor that throws.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open database";
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, msg + ": " + path.string());
  }
  // Errors now carry the detailed code, for example 2067 for a unique violation. SqliteError masks
  // the low byte to get the class back: 2067 & 0xff is 19.
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  // Statements go before the handle, since one left unfinalized would keep the closed connection's
  // resources alive. Uncached statements are not in this map; _release finalizes those.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

void Connection::_fail(int rc, std::string_view what) const {
  // Copied before the throw, because unwinding resets the statement and later SQLite calls may
  // replace the message.
  std::string msg = sqlite3_errmsg(db_);
  (void)what;
  throw SqliteError(rc, msg);
}

// Looks up the exact SQL text. An idle cached statement is marked busy and reused, unknown SQL is
// compiled and cached, and SQL whose cached statement is busy gets a one-off. `from_cache` is also
// true for a newly cached statement: it tells _release to keep it rather than finalize it. Each
// successful call needs exactly one _release.
sqlite3_stmt* Connection::_prepare(std::string_view sql, bool& from_cache) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !busy_[it->second]) {
    from_cache = true;
    busy_[it->second] = true;
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  bool cacheable = it == cache_.end();
  // The length is passed because a string_view need not end in NUL. Only the first statement in
  // the text is compiled; several at once go through exec().
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) _fail(rc, sql);
  // Text holding only blanks or comments compiles without error but yields no statement.
  if (!stmt) throw SqliteError(SQLITE_MISUSE, "empty statement");
  if (cacheable) {
    cache_.emplace(std::move(key), stmt);
    busy_[stmt] = true;
    from_cache = true;
  } else {
    from_cache = false;
  }
  return stmt;
}

void Connection::_release(sqlite3_stmt* stmt, bool from_cache) {
  if (from_cache) {
    sqlite3_reset(stmt);
    // A reset keeps the bound values, so without this a later call passing fewer parameters would
    // run with leftovers; cleared parameters read as NULL.
    sqlite3_clear_bindings(stmt);
    busy_[stmt] = false;
  } else {
    sqlite3_finalize(stmt);
  }
}

void Connection::_bind(sqlite3_stmt* stmt, const Param* params, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // SQLite numbers parameters from 1, so params[0] fills the first placeholder. A surplus
    // parameter is refused as out of range, while a missing one stays NULL.
    int idx = static_cast<int>(i) + 1;
    const Value& v = params[i].value();
    int rc = SQLITE_OK;
    if (auto p = std::get_if<long long>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *p);
    } else if (auto p = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *p);
    } else if (auto p = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, idx, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto p = std::get_if<Blob>(&v)) {
      // data() of an empty string is not null, so an empty Blob is bound as a zero-length blob and
      // not as NULL.
      rc = sqlite3_bind_blob64(stmt, idx, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, idx);
    }
    if (rc != SQLITE_OK) _fail(rc, "bind");
  }
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view does not guarantee.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocates `err` itself, so the text is copied before sqlite3_free releases it.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(rc, msg);
  }
}

namespace {
// Releases a statement however the caller leaves.
struct StmtGuard {
  std::function<void()> release;
  ~StmtGuard() { release(); }
};
}  // namespace

int Connection::run_vec(std::string_view sql, const std::vector<Param>& params) {
  bool cached = false;
  sqlite3_stmt* stmt = _prepare(sql, cached);
  // Set up before _bind, so that a refused parameter also releases the statement.
  StmtGuard guard{[&] { _release(stmt, cached); }};
  _bind(stmt, params.data(), params.size());
  int rc;
  // Rows are discarded but stepped through, so a statement that returns some, such as one with
  // RETURNING, still runs to completion.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) _fail(rc, sql);
  return sqlite3_changes(db_);
}

int Connection::run(std::string_view sql, Params params) { return run_vec(sql, std::vector<Param>(params)); }

std::vector<Row> Connection::all_vec(std::string_view sql, const std::vector<Param>& params) {
  bool cached = false;
  sqlite3_stmt* stmt = _prepare(sql, cached);
  StmtGuard guard{[&] { _release(stmt, cached); }};
  _bind(stmt, params.data(), params.size());
  std::vector<Row> rows;
  auto names = _names(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(_row(stmt, names));
  if (rc != SQLITE_DONE) _fail(rc, sql);
  return rows;
}

std::vector<Row> Connection::all(std::string_view sql, Params params) {
  return all_vec(sql, std::vector<Param>(params));
}

std::optional<Row> Connection::one_vec(std::string_view sql, const std::vector<Param>& params) {
  bool cached = false;
  sqlite3_stmt* stmt = _prepare(sql, cached);
  StmtGuard guard{[&] { _release(stmt, cached); }};
  _bind(stmt, params.data(), params.size());
  int rc = sqlite3_step(stmt);
  // Steps once and ignores further rows. The row is copied out before the guard resets the
  // statement.
  if (rc == SQLITE_ROW) return _row(stmt, _names(stmt));
  if (rc != SQLITE_DONE) _fail(rc, sql);
  return std::nullopt;
}

std::optional<Row> Connection::one(std::string_view sql, Params params) {
  return one_vec(sql, std::vector<Param>(params));
}

void Connection::each(std::string_view sql, const std::vector<Param>& params,
                      const std::function<bool(const Row&)>& fn) {
  bool cached = false;
  sqlite3_stmt* stmt = _prepare(sql, cached);
  StmtGuard guard{[&] { _release(stmt, cached); }};
  _bind(stmt, params.data(), params.size());
  auto names = _names(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The statement stays busy while `fn` runs, so the same SQL used inside it gets its own
    // statement. Stopping early, or an exception from `fn`, still releases this one through the
    // guard.
    if (!fn(_row(stmt, names))) return;
  }
  if (rc != SQLITE_DONE) _fail(rc, sql);
}

std::optional<long long> Connection::scalar(std::string_view sql, Params params) {
  auto row = one(sql, params);
  if (!row || row->size() == 0) return std::nullopt;
  // No row and a first column that is NULL, text or real all give nullopt; MAX(id) over an empty
  // table is such a NULL.
  if (auto p = std::get_if<long long>(&row->at(0))) return *p;
  return std::nullopt;
}

long long Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest completed INSERT, UPDATE or DELETE; other statements leave the
// number as it was.
int Connection::changes() const { return sqlite3_changes(db_); }
// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace velmo::db
