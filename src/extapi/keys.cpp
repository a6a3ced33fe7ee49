// API key records and the call log over the api_keys and api_calls tables.
#include "extapi/keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "security/access_token.hpp"
#include "security/api_key.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::extapi {
namespace {

// Keeps API keys and the call log in two tables. A key's plain text leaves only through the "key"
// field that create_key, or update_key on a reset, adds to its result; the row gets the hash, and
// this column list omits even that, so _record cannot expose it. find_active_key hashes what the
// caller presents and looks for that hash among unrevoked rows. Deleting takes two calls, first
// revoking and then removing the row. log_call and touch_last_used swallow their errors, so that
// bookkeeping does not fail a request.
constexpr const char* KEY_COLUMNS = "id, name, scopes, daily_limit, last_used_at, revoked, created_at";

std::vector<std::string> _stored_scopes(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = parse_json(text);
  // Text that is not a JSON array yields no scopes, so a damaged row loses its permissions instead
  // of causing an error.
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& s : *parsed) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

Json _record(const db::Row& r) {
  return Json{{"id", r.integer("id")},
              {"name", r.text("name")},
              {"scopes", _stored_scopes(r.text("scopes"))},
              {"daily_limit", r.opt_integer("daily_limit") ? Json(*r.opt_integer("daily_limit")) : Json(nullptr)},
              {"last_used_at", r.opt_text("last_used_at") ? Json(*r.opt_text("last_used_at")) : Json(nullptr)},
              {"revoked", r.integer("revoked") != 0},
              {"created_at", r.text("created_at")}};
}

Json _load(long long id) {
  auto row = db::get_conn().one(std::string("SELECT ") + KEY_COLUMNS + " FROM api_keys WHERE id = ?", {id});
  // update_key and delete_key load the record first, so an unknown id ends here before anything is
  // changed.
  if (!row) throw Error(ErrorKind::not_found, KEY_NOT_FOUND);
  return _record(*row);
}

std::vector<std::string> _checked_scopes(const std::vector<std::string>& names) {
  auto kept = known_scopes(names);
  // Unknown names are dropped silently; the error comes only when nothing valid is left.
  if (kept.empty()) throw Error(ErrorKind::invalid_input, NO_SCOPE);
  return kept;
}

std::optional<long long> _stored_limit(std::optional<long long> limit) {
  // Zero means no limit and is stored as NULL, the same as an absent value.
  if (!limit || *limit == 0) return std::nullopt;
  return limit;
}

}  // namespace

std::vector<std::string> known_scopes(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    bool known = std::any_of(std::begin(SCOPES), std::end(SCOPES), [&](const char* s) { return n == s; });
    // Keeps the order of first appearance and drops repeats.
    if (known && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

Json create_key(std::string_view name, const std::vector<std::string>& scopes, std::optional<long long> daily_limit) {
  // Checked before the key is made, so a list without a valid scope inserts no row.
  auto kept = _checked_scopes(scopes);
  std::string key = security::make_api_key();
  auto& c = db::get_conn();
  c.run("INSERT INTO api_keys(name, key_hash, scopes, daily_limit) VALUES(?, ?, ?, ?)",
        {text::trim(name), security::api_key_hash(key), dump_json(Json(kept)), _stored_limit(daily_limit)});
  // Read back from the table, so the record also holds the values the database filled in, such as
  // the id and created_at.
  Json record = _load(c.last_insert_id());
  record["key"] = key;
  return record;
}

Json update_key(long long id, const KeyChange& change) {
  Json current = _load(id);
  std::vector<std::string> sets;
  std::vector<db::Param> params;
  if (change.name) {
    sets.push_back("name = ?");
    params.emplace_back(text::trim(*change.name));
  }
  if (change.scopes) {
    sets.push_back("scopes = ?");
    // May throw for a list without a known scope. The row is still untouched then, because all
    // changes go into the one UPDATE below.
    params.emplace_back(dump_json(Json(_checked_scopes(*change.scopes))));
  }
  // An absent limit leaves the stored one alone, while 0 removes it.
  if (change.daily_limit) {
    sets.push_back("daily_limit = ?");
    params.emplace_back(_stored_limit(change.daily_limit));
  }
  std::optional<std::string> key;
  // A reset of a revoked key is ignored without an error; the result then has no "key" field. For
  // an active key the new hash replaces the old one, so the former key stops matching at once.
  if (change.reset && !current["revoked"].get<bool>()) {
    key = security::make_api_key();
    sets.push_back("key_hash = ?");
    params.emplace_back(security::api_key_hash(*key));
  }
  // With nothing to change the UPDATE is skipped, since an empty SET list is not valid SQL.
  if (!sets.empty()) {
    std::string sql = "UPDATE api_keys SET ";
    // Only the fixed fragments above enter the SQL text; the values stay in params in the same
    // order. A change of name and limit gives "SET name = ?, daily_limit = ? WHERE id = ?", which
    // is why the id must be pushed last.
    for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
    sql += " WHERE id = ?";
    params.emplace_back(id);
    db::get_conn().run_vec(sql, params);
  }
  Json record = _load(id);
  if (key) record["key"] = *key;
  return record;
}

bool delete_key(long long id) {
  Json current = _load(id);
  // The result tells the two stages apart: true when the row was removed, false when the key was
  // only revoked and is still listed.
  if (current["revoked"].get<bool>()) {
    db::get_conn().run("DELETE FROM api_keys WHERE id = ?", {id});
    return true;
  }
  db::get_conn().run("UPDATE api_keys SET revoked = 1 WHERE id = ?", {id});
  return false;
}

Json list_keys() {
  Json out = Json::array();
  for (const auto& r : db::get_conn().all(std::string("SELECT ") + KEY_COLUMNS + " FROM api_keys ORDER BY id DESC")) {
    out.push_back(_record(r));
  }
  return out;
}

void set_enabled(bool enabled, std::optional<bool> log) {
  db::set_setting("api_enabled", enabled);
  // Without a value for log, the logging setting keeps its state.
  if (log) db::set_setting("api_log_enabled", *log);
}

// The two switches lean opposite ways. The API is on only when the stored value is exactly true;
// logging is on unless the stored value is exactly false.
bool api_enabled() { return db::get_setting("api_enabled", false) == Json(true); }
bool log_enabled() { return db::get_setting("api_log_enabled", true) != Json(false); }

void log_call(long long key_id, std::string_view method, std::string_view path, int status) {
  try {
    if (!log_enabled()) return;
    db::get_conn().run("INSERT INTO api_calls(key_id, method, path, status) VALUES(?, ?, ?, ?)",
                       {key_id, method, security::redact_api_keys(path), status});
  } catch (const std::exception&) {
    // The log is a convenience for the user; it never fails the call it records.
  }
}

Json list_calls(long long limit) {
  // Values out of range are pulled in rather than refused: 0 becomes 1 and 9999 becomes 500.
  limit = std::clamp(limit, 1LL, 500LL);
  Json out = Json::array();
  // The LEFT JOIN keeps calls whose key row has been deleted; "found" is null for them.
  for (const auto& r : db::get_conn().all(
           "SELECT c.id, c.key_id, k.name AS key_name, k.id AS found, c.method, c.path, c.status, c.created_at "
           "FROM api_calls c LEFT JOIN api_keys k ON k.id = c.key_id ORDER BY c.id DESC LIMIT ?",
           {limit})) {
    long long key_id = r.integer("key_id");
    // Zero is tested first: a call without a key has no matching row either and would otherwise be
    // shown as having a deleted key.
    std::string name = key_id == 0 ? "（无密钥）" : r.is_null("found") ? "（已删）" : r.text("key_name");
    out.push_back(Json{{"id", r.integer("id")},
                       {"key_id", key_id},
                       {"key_name", name},
                       {"method", r.text("method")},
                       {"path", r.text("path")},
                       {"status", r.integer("status")},
                       {"created_at", r.text("created_at")}});
  }
  return out;
}

std::optional<ActiveKey> find_active_key(std::string_view presented) {
  const std::string hash = security::api_key_hash(presented);
  // Revoked rows are filtered out here, so the caller cannot tell a revoked key from an unknown
  // one.
  auto row = db::get_conn().one("SELECT id, key_hash, scopes, daily_limit FROM api_keys WHERE key_hash = ? AND revoked = 0",
                                {hash});
  // The lookup goes by the hash, which tells nothing about the key; the
  // final comparison is still made in constant time.
  if (!row || !security::same_secret(row->text("key_hash"), hash)) return std::nullopt;
  return ActiveKey{row->integer("id"), _stored_scopes(row->text("scopes")), row->opt_integer("daily_limit")};
}

void touch_last_used(long long id) {
  try {
    // SQLite's datetime('now') is in UTC, not local time.
    db::get_conn().run("UPDATE api_keys SET last_used_at = datetime('now') WHERE id = ?", {id});
  } catch (const std::exception&) {
    // A busy database only delays the next "last used" mark.
  }
}

}  // namespace velmo::extapi
