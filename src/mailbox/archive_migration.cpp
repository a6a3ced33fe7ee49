// Archive migration: pending mail, moving it, or dismissing the question.
#include "mailbox/archive_migration.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "mailbox/folder_ops.hpp"
#include "mailbox/imap_batch.hpp"

namespace velmo::mailbox {
namespace {

constexpr const char* SETTING = "archive_migrate_done";

// Marked mail outside its account's archive folder (the default one when the
// account names none).
std::string _pending(const char* select) {
  // `select` is pasted in unchanged, so it must be a fixed SELECT list using the aliases `e` and
  // `a`. The one `?` is left for the caller to bind with the default archive folder; NULLIF turns
  // an empty account setting into NULL, so both fall through to it.
  return std::string(select) +
         " FROM emails e JOIN accounts a ON a.id = e.account_id "
         "WHERE e.archived_local = 1 AND e.folder != COALESCE(NULLIF(a.archive_folder, ''), ?)";
}

bool _done() {
  // A missing setting reads as true. Only 0, false or "0" leave the question open, and a value of
  // another type counts as done.
  Json v = db::get_setting(SETTING, true);
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return v.get<std::string>() != "0";
  return true;
}

}  // namespace

Json archived_pending() {
  long long count = db::get_conn().scalar(_pending("SELECT COUNT(*)"), {store::DEFAULT_ARCHIVE_FOLDER}).value_or(0);
  return Json{{"count", count}, {"done", _done()}};
}

MigrationStart archived_migrate() {
  std::vector<long long> ids;
  db::get_conn().each(_pending("SELECT e.id") + " ORDER BY e.id", {store::DEFAULT_ARCHIVE_FOLDER}, [&](const db::Row& r) {
    ids.push_back(r.integer("id"));
    return true;
  });
  // Written even when no ids were found, so an empty result settles the question too.
  db::set_setting(SETTING, true);
  std::optional<long long> job_id;
  if (!ids.empty()) job_id = submit_imap_batch(ids, "archive", std::nullopt);
  return MigrationStart{job_id, static_cast<long long>(ids.size())};
}

void archived_dismiss() { db::set_setting(SETTING, true); }

}  // namespace velmo::mailbox
