// Settings store over the `settings` table.
#include "db/settings.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace velmo::db {

Json get_setting(std::string_view key, const Json& def) {
  auto row = get_conn().one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row || row->is_null("value")) return def;
  auto parsed = parse_json(row->text("value"));
  // Only the presence of a parse result is tested, not its content, so a stored JSON null gets
  // through.
  return parsed ? *parsed : def;
}

void set_setting(std::string_view key, const Json& value) {
  // Held until the function returns, so it covers the whole upsert; get_setting reads without it.
  std::lock_guard lock(migration_lock());
  // ON CONFLICT(key) needs a unique key column; a repeated write then updates the one row.
  get_conn().run(
      "INSERT INTO settings(key, value, updated_at) VALUES(?, ?, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
      {key, dump_json(value)});
}

}  // namespace velmo::db
