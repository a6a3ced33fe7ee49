// The README's layout list is where a newcomer learns what each folder of src/
// holds: a folder without its line is a part of the program nobody explained.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(ReadmeLayout, EverySourceFolderHasItsLine) {
  const std::filesystem::path root = VELMO_TEST_SOURCE_DIR;
  std::ifstream in(root / "README.md");
  ASSERT_TRUE(in) << "README.md not found under " << root;
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "src")) {
    if (!entry.is_directory()) continue;
    ++folders;
    const std::string line_start = "\nsrc/" + entry.path().filename().string() + "/ ";
    EXPECT_NE(readme.find(line_start), std::string::npos) << "no layout line for src/" << entry.path().filename().string();
  }
  EXPECT_GT(folders, 10);
}
