// Local mirror of server changes to messages.
#include "store/local_mail.hpp"

#include <algorithm>
#include <map>

#include "db/connection.hpp"
#include "store/account_files.hpp"

namespace velmo::store {
namespace {

// Ids bound per statement, since SQLite limits the number of parameters in one statement: 1200 ids
// go out as chunks of 500, 500 and 200.
constexpr size_t ID_CHUNK = 500;

// _placeholders(3) gives "?,?,?". Callers pass at least 1, because their loops run only while ids
// are left.
std::string _placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace

// `columns` goes into the SELECT text as it stands, so it has to be a valid column list; id is put
// in front of it because the map needs the key.
std::vector<db::Row> email_rows(const std::string& columns, const std::vector<long long>& ids) {
  std::map<long long, db::Row> found;
  auto& conn = db::get_conn();
  for (size_t start = 0; start < ids.size(); start += ID_CHUNK) {
    size_t n = std::min(ID_CHUNK, ids.size() - start);
    std::vector<db::Param> params(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(start + n));
    for (auto& r : conn.all_vec("SELECT id, " + columns + " FROM emails WHERE id IN (" + _placeholders(n) + ")",
                                params)) {
      long long id = r.integer("id");
      // An id repeated in another chunk is fetched again; emplace keeps the first row.
      found.emplace(id, std::move(r));
    }
  }
  std::vector<db::Row> out;
  for (long long id : ids) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    out.push_back(std::move(it->second));
    // The row has been moved out, so a repeated id must find nothing: {7, 3, 7} returns rows 7 and
    // 3.
    found.erase(it);
  }
  return out;
}

void delete_local_emails(const std::vector<long long>& ids) {
  if (ids.empty()) return;
  std::map<long long, std::vector<long long>> by_account;
  db::tx([&](db::Connection& c) {
    for (size_t start = 0; start < ids.size(); start += ID_CHUNK) {
      size_t n = std::min(ID_CHUNK, ids.size() - start);
      std::vector<db::Param> params(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(start + n));
      std::string in = "(" + _placeholders(n) + ")";
      // The accounts are read before the DELETE, as the directories can't be found without them
      // afterwards.
      for (const auto& r : c.all_vec("SELECT id, account_id FROM emails WHERE id IN " + in, params)) {
        by_account[r.integer("account_id")].push_back(r.integer("id"));
      }
      c.run_vec("DELETE FROM emails WHERE id IN " + in, params);
    }
  });
  // Runs after the transaction, so an exception in it leaves the files alone.
  for (const auto& [account_id, email_ids] : by_account) delete_attachment_dirs(account_id, email_ids);
}

void place_local_email(long long id, const std::string& folder, long long uid, bool clear_archived) {
  bool superseded = db::tx([&](db::Connection& c) {
    auto row = c.one("SELECT account_id FROM emails WHERE id = ?", {id});
    if (!row) return false;
    // "id != ?" leaves out the message's own row, so placing it again where it already is updates
    // it and deletes nothing.
    if (c.one("SELECT id FROM emails WHERE account_id = ? AND folder = ? AND uid = ? AND id != ?",
              {row->integer("account_id"), folder, uid, id})) {
      return true;
    }
    c.run(clear_archived ? "UPDATE emails SET folder = ?, uid = ?, archived_local = 0 WHERE id = ?"
                         : "UPDATE emails SET folder = ?, uid = ? WHERE id = ?",
          {folder, uid, id});
    return false;
  });
  if (superseded) delete_local_emails({id});
}

void clear_archived_mark(long long id) {
  db::get_conn().run("UPDATE emails SET archived_local = 0 WHERE id = ?", {id});
}

std::vector<std::string> uid_sets(std::vector<long long> uids, size_t max_chars) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> sets;
  std::string current;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    std::string piece = std::to_string(uids[i]);
    if (j > i) piece += ":" + std::to_string(uids[j]);
    // The 1 is the comma. With max_chars 5, "1:3" and "7" fit as "1:3,7", and "9:12" opens a new
    // set. A range is not split, so a piece longer than the limit stands alone.
    if (!current.empty() && current.size() + 1 + piece.size() > max_chars) {
      sets.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) current += ',';
    current += piece;
    i = j + 1;
  }
  if (!current.empty()) sets.push_back(std::move(current));
  return sets;
}

}  // namespace velmo::store
