// Temporary directories and a per-test data directory for in-process tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points VELMO_DATA_DIR at a fresh directory for each test and closes the
// database connections around it.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& data_dir() const { return dir_->path(); }
  // Creates the schema in the test's database.
  void migrate();

 private:
  std::unique_ptr<TempDir> dir_;
};

void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

}  // namespace velmo::test
