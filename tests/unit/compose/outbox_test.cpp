// The outbox's pieces that need no server: template folder names that stay
// inside their parent, the AI draft signature added once, and the legacy AI
// draft move that runs once per database.
#include <gtest/gtest.h>

#include <set>

#include "compose/outbox.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/config.hpp"
#include "util/json.hpp"

using namespace velmo;

namespace {
// Every test starts from its own data directory with the schema in place, so the setting and rows
// it writes are its own.
class OutboxTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
  }
};
}  // namespace

TEST(OutboxNames, TemplateFoldersStayInsideAndApart) {
  const struct {
    // An empty stem marks an id that must come back unchanged.
    std::string id, stem;  // an id the rule changes gets "-" and 8 hex digits after its stem
  } cases[] = {
      {"周报-2026_v1.0", ""},       {"..", "_"},          {"...", "_"},    {".", "_"},
      {"", "_"},                    {"../../etc", ".._.._etc"}, {"a/b\\c", "a_b_c"}, {"a_b_c", ""},
      {std::string("a\0b", 3), "ab"}, {"ab", ""},            {"x y", "x_y"},
      {std::string(500, 'a'), std::string(111, 'a')},          {std::string(501, 'a'), std::string(111, 'a')},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    const std::string name = compose::safe_template_name(c.id);
    if (c.stem.empty()) {
      EXPECT_EQ(name, c.id);
    } else {
      EXPECT_TRUE(name.starts_with(c.stem + "-")) << name;
      // The 9 is the hyphen plus eight digits, so the id of 500 letters ends up 111 + 9 = 120
      // characters long.
      EXPECT_EQ(name.size(), c.stem.size() + 9) << name;
    }
    // Some ids share a stem, such as "..", "." and the empty id, or the runs of 500 and 501
    // letters; only the suffix keeps their folders apart.
    EXPECT_TRUE(names.insert(name).second) << "shared folder: " << name;
    EXPECT_EQ(name, compose::safe_template_name(c.id));  // the same every time
    EXPECT_EQ(compose::template_files_dir(c.id).parent_path(), config::data_dir() / "compose_template_files");
  }
}

TEST_F(OutboxTest, SignatureAddedOnceForItsAccount) {
  // The entry of account 2 comes first, so taking the first signature instead of matching the
  // account would fail.
  db::set_setting("compose_signatures",
                  Json::parse(R"([{"account_id": 2, "content": "别的"}, {"account_id": 1, "content": "**张三**"}])"));
  const std::string once = compose::with_ai_signature("<p>你好</p>", 1);
  // Only the bare name is searched for, so the check does not depend on how the asterisks around
  // it are rendered.
  EXPECT_NE(once.find("张三"), std::string::npos);
  EXPECT_EQ(once.find("别的"), std::string::npos);
  // Text that already carries the signature must come back identical, not signed twice.
  EXPECT_EQ(compose::with_ai_signature(once, 1), once);
  // Account 3 has no entry, so its text stays as it was.
  EXPECT_EQ(compose::with_ai_signature("<p>你好</p>", 3), "<p>你好</p>");
}

TEST_F(OutboxTest, LegacyDraftsMoveOnce) {
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES (1, 'me@x.example', 'x')");
  // The old draft row holds neither recipient nor subject; both are derived from this email, its
  // sender becoming the recipient.
  c.run("INSERT INTO emails(id, account_id, folder, uid, subject, sender_email) VALUES (7, 1, 'INBOX', 1, '合同', "
        "'boss@x.example')");
  c.run("INSERT INTO drafts(email_id, account_id, content, status, created_at) VALUES (7, 1, '好的', 'pending', "
        "'2026-01-01 08:00:00')");
  // The result is the number of drafts moved; the second call finds none, and the row count at the
  // end confirms that no copy was made.
  EXPECT_EQ(compose::migrate_legacy_ai_drafts(), 1);
  EXPECT_EQ(compose::migrate_legacy_ai_drafts(), 0);
  auto row = c.one("SELECT * FROM user_drafts");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("status"), "pending_review");
  EXPECT_EQ(row->text("to_addrs"), "boss@x.example");
  EXPECT_EQ(row->text("subject"), "Re: 合同");
  EXPECT_EQ(row->text("origin"), "ai");
  // The draft keeps the time it was created instead of taking the time of the move.
  EXPECT_EQ(row->text("updated_at"), "2026-01-01 08:00:00");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM user_drafts"), 1);
}
