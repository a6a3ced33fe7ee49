// A new database is created from one script rather than by replaying every
// migration: each ALTER TABLE makes SQLite re-read and re-check the whole
// schema, so the replay cost about 90 ms of a fresh start. The script is the
// schema the migrations produce, written out by `schema_script` and kept in
// src/db/fresh_schema.inc; a unit test replays the migrations and fails when
// the two differ, with the new text to put in the file.
#pragma once
#include <string>

#include "db/sqlite.hpp"

namespace velmo::db {

// The schema of `conn` as SQL that recreates it: tables, virtual tables,
// indexes and triggers, each kind in creation order, followed by INSERTs for any
// rows the schema holds. Left out: SQLite's own tables, the shadow tables of
// virtual tables (their CREATE makes them), schema_migrations and its rows.
std::string schema_script(Connection& conn);

// The checked-in script for the current migration list.
const char* fresh_schema();

}  // namespace velmo::db
