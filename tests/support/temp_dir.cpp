/*
 * Gives a test its own temporary directory, removed again when its TempDir is destroyed.
 * DataDirTest holds one for each test and keeps VELMO_DATA_DIR pointed at it between SetUp() and
 * TearDown(); write_text() and read_text() handle whole files.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "db/connection.hpp"
#include "db/migrations.hpp"

namespace velmo::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so it needs a writable buffer.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void DataDirTest::SetUp() {
  db::close_all_conns();
  dir_ = std::make_unique<TempDir>();
  ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
}

void DataDirTest::TearDown() {
  // Connections must be closed before the directory that holds their database is deleted.
  db::close_all_conns();
  ::unsetenv("VELMO_DATA_DIR");
  dir_.reset();
}

void DataDirTest::migrate() { db::run_migrations(); }

void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string; find_testenv() and access_cookie()
  // count on that.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmo::test
