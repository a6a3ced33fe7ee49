// Templates and signatures: saving whole lists cleans up the folders of
// templates that went away or lost their attachments, uploads stop at 50 MiB
// before writing anything, and disk names never collide or leave the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "compose/outbox.hpp"
#include "compose/templates.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

using namespace velmo;
namespace fs = std::filesystem;

namespace {
class TemplatesTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
  }
  // A file as the upload receives it: already in the template's folder.
  compose::Upload file(const std::string& template_id, const std::string& name, const std::string& bytes) {
    const fs::path path = compose::template_files_dir(template_id) / (".upload-" + std::to_string(received_++));
    fs::create_directories(path.parent_path());
    test::write_text(path, bytes);
    return {name, "", path, static_cast<long long>(bytes.size())};
  }
  int received_ = 0;
};
}  // namespace

TEST_F(TemplatesTest, SavingListsCleansFolders) {
  compose::save_compose_extras(Json::parse(R"([{"id": "a", "name": "A", "content": "x"}, {"id": 2, "name": "B", "content": "y"}])"),
                               Json::array());
  compose::add_template_attachments("a", {file("a", "a.txt", "1")});
  compose::add_template_attachments("2", {file("2", "b.txt", "2")});
  ASSERT_TRUE(fs::exists(compose::template_files_dir("a")));
  ASSERT_TRUE(fs::exists(compose::template_files_dir("2")));

  // "a" keeps its entry but loses its attachments; "2" goes away; signatures omitted → empty.
  auto saved = compose::save_compose_extras(Json::parse(R"([{"id": "a", "name": "A", "content": "x", "attachments": []}])"),
                                            Json());
  EXPECT_FALSE(fs::exists(compose::template_files_dir("a")));
  EXPECT_FALSE(fs::exists(compose::template_files_dir("2")));
  EXPECT_EQ(saved.templates[0]["subject"], "");
  EXPECT_TRUE(saved.signatures.empty());
}

TEST_F(TemplatesTest, UploadLimitAndDiskNames) {
  compose::save_compose_extras(Json::parse(R"([{"id": "t", "name": "T", "content": ""}])"), Json::array());
  try {
    compose::add_template_attachments("nope", {file("nope", "a", "1")});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_STREQ(e.what(), "模板不存在（先保存模板再添加附件）");
  }
  const std::string half(compose::MAX_TEMPLATE_ATTACH_BYTES / 2, 'x');
  auto list = compose::add_template_attachments("t", {file("t", "../一.bin", half), file("t", "二.bin", half)});
  EXPECT_EQ(list[0]["attachments"].size(), 2u);
  try {
    compose::add_template_attachments("t", {file("t", "ok.txt", ""), file("t", "more.bin", "1")});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "模板附件总量超过 50MB 上限");
  }
  EXPECT_FALSE(fs::exists(compose::template_files_dir("t") / "2_ok.txt"));  // nothing of a refused request

  // Deleting the first and uploading a file named like the second keeps two files.
  compose::delete_template_attachment("t", 0);
  list = compose::add_template_attachments("t", {file("t", "二.bin", "new")});
  const Json atts = list[0]["attachments"];
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_NE(atts[0]["disk_name"], atts[1]["disk_name"]);
  EXPECT_EQ(atts[0]["filename"], atts[1]["filename"]);
  for (const auto& a : atts) EXPECT_TRUE(fs::exists(compose::template_files_dir("t") / a["disk_name"].get<std::string>()));
  EXPECT_EQ(compose::get_compose_extras().templates[0]["attachments"][0]["filename"], "二.bin");
}
