/*
 * Turns the schema of an open database into SQL text, and separately hands out a stored script as
 * a static string. schema_script first collects the names of the virtual tables, because both
 * later steps depend on that set: the CREATE pass uses it to skip shadow tables, and the row pass
 * to leave virtual tables out. All CREATE statements are written before the first INSERT.
 */
#include "db/schema_script.hpp"

#include <set>

namespace velmo::db {

namespace {

// fts5 keeps its data in tables named after the virtual table.
const char* const SHADOW_SUFFIXES[] = {"_data", "_idx", "_content", "_docsize", "_config"};

// The suffix alone is not enough: "x_data" counts as a shadow table only if "x" is a virtual
// table, so an ordinary table with such a name is still written out.
bool _is_shadow(const std::string& name, const std::set<std::string>& virtual_tables) {
  for (const char* suffix : SHADOW_SUFFIXES) {
    std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
        virtual_tables.count(name.substr(0, name.size() - s.size())))
      return true;
  }
  return false;
}

std::string _quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string schema_script(Connection& conn) {
  std::set<std::string> virtual_tables;
  for (const auto& r : conn.all("SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%'"))
    virtual_tables.insert(r.text("name"));

  // Tables before what refers to them; within a kind, the order they were made.
  auto rows = conn.all(
      "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
      "AND name <> 'schema_migrations' "
      "ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' THEN 2 ELSE 3 END, rowid");
  std::string out;
  std::vector<std::string> tables;
  for (const auto& r : rows) {
    std::string name = r.text("name");
    if (_is_shadow(name, virtual_tables)) continue;
    out += r.text("sql") + ";\n";
    if (r.text("type") == "table" && !virtual_tables.count(name)) tables.push_back(name);
  }
  for (const auto& table : tables) {
    std::string cols;
    for (const auto& c : conn.all("SELECT name FROM pragma_table_info(?)", {table})) {
      // Columns a and b give quote("a") || ', ' || quote("b"), so each row comes back as one ready
      // value list. quote() turns NULL into the word NULL; a bare NULL would make the whole joined
      // string NULL.
      cols += (cols.empty() ? "" : " || ', ' || ") + std::string("quote(") + _quoted_name(c.text("name")) + ")";
    }
    if (cols.empty()) continue;
    // Sorting by the finished text makes the output independent of storage order, so two equal
    // schemas compare equal.
    for (const auto& r : conn.all("SELECT " + cols + " AS v FROM " + _quoted_name(table) + " ORDER BY 1")) {
      out += "INSERT INTO " + _quoted_name(table) + " VALUES(" + r.text("v") + ");\n";
    }
  }
  return out;
}

const char* fresh_schema() {
  static const char* const text =
#include "db/fresh_schema.inc"
      ;
  return text[0] == '\n' ? text + 1 : text;  // the file starts the script on its own line
}

}  // namespace velmo::db
