// Storing messages: safe attachment names, snippets, dates, and storing the
// same message twice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "store/account_files.hpp"
#include "store/message_store.hpp"

using namespace velmo;
using namespace velmo::store;

// Checks how a parsed message becomes an email row, attachment rows and files. The helpers that
// derive single values (attachment name, snippet, date columns) are tested first on tables of
// inputs, without a database. The fixture then creates the tables and one account, and whole
// messages go through store_message. Its result is compared with the stored columns, the full-text
// index and the files found on disk, so a helper's rule, such as a replaced slash, is seen again
// in the stored path.
TEST(AttachmentNames, SafeNames) {
  struct Case {
    // A std::string rather than a C string, so that the case with an embedded NUL keeps all its 12
    // bytes.
    std::string in;
    // Used only when nothing is left of the name: blanks with index 3 give "attachment-3".
    size_t index;
    std::string want;
  } cases[] = {
      {"a/b:c?.pdf", 0, "a_b_c_.pdf"},
      {"  report.pdf  ", 1, "report.pdf"},
      {"../../etc/passwd", 0, ".._.._etc_passwd"},
      {"..\\..\\boot.ini", 0, ".._.._boot.ini"},
      {"a<>|*\"b", 0, "a_b"},
      {"line\r\nbreak.txt", 0, "line_break.txt"},
      {std::string("nul\0name.txt", 12), 0, "nulname.txt"},
      {"tab\there", 0, "tab_here"},
      {"", 2, "attachment-2"},
      {"   ", 3, "attachment-3"},
      {"/", 0, "_"},
      {"年度合同.pdf", 0, "年度合同.pdf"},
  };
  // A run of forbidden characters becomes one underscore, so CR LF gives a single "_", while a NUL
  // is dropped without a trace. Dots stay: with the slashes replaced, ".." is no longer a path
  // step.
  for (const auto& c : cases) EXPECT_EQ(store::safe_attachment_name(c.in, c.index), c.want) << c.in;

  std::string long_name;
  // Three bytes each in UTF-8, so the name is 600 bytes long before its extension.
  for (int i = 0; i < 200; ++i) long_name += "名";
  std::string cut = store::safe_attachment_name(long_name + ".docx", 0);
  EXPECT_LE(cut.size(), store::MAX_ATTACHMENT_NAME_BYTES);
  EXPECT_TRUE(cut.ends_with("名.docx")) << cut;  // cut on a character boundary, extension kept
}

TEST(MessageColumns, Snippet) {
  EXPECT_EQ(store::make_snippet("  Hello\n\n  world\t again  "), "Hello world again");
  // The ideographic and the no-break space count as blanks too.
  EXPECT_EQ(store::make_snippet("你好\u3000世界\u00a0!"), "你好 世界 !");
  std::string long_text(500, 'x');
  EXPECT_EQ(store::make_snippet(long_text).size(), store::SNIPPET_CHARS);
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "邮";
  // The limit counts characters, not bytes: each of these takes three bytes, hence the factor 3.
  EXPECT_EQ(store::make_snippet(cjk), std::string(cjk.substr(0, 3 * store::SNIPPET_CHARS)));
}

TEST(MessageColumns, Dates) {
  using timeutil::IsoDateTime;
  auto at = [](const char* iso) { return timeutil::parse_iso8601(iso); };
  struct Case {
    std::optional<IsoDateTime> in;
    // date keeps the sender's own offset, and date_sort is the same instant in UTC: 17:15+08:00
    // becomes 09:15, and 01:00-05:30 becomes 06:30. Dates at either end of the year range keep
    // their date but get no sort value.
    std::optional<std::string> date, date_sort;
  } cases[] = {
      {at("2025-03-01T17:15:00+08:00"), "2025-03-01T17:15:00+08:00", "2025-03-01T09:15:00+00:00"},
      {at("2025-03-01T01:00:00-05:30"), "2025-03-01T01:00:00-05:30", "2025-03-01T06:30:00+00:00"},
      {at("0001-01-01T00:00:00+00:00"), "0001-01-01T00:00:00+00:00", std::nullopt},
      {at("9999-12-31T23:59:59+08:00"), "9999-12-31T23:59:59+08:00", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    store::DateColumns d = store::date_columns(c.in);
    EXPECT_EQ(d.date, c.date);
    EXPECT_EQ(d.date_sort, c.date_sort) << c.date.value_or("-");
  }
  // No zone: written without an offset, sorted as local time.
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Shanghai is eight hours ahead of UTC, so 17:15 without a zone sorts as 09:15.
  auto local = at("2025-03-01T17:15:00");
  ASSERT_TRUE(local && !local->has_offset);
  store::DateColumns d = store::date_columns(local);
  EXPECT_EQ(d.date, "2025-03-01T17:15:00");
  EXPECT_EQ(d.date_sort, "2025-03-01T09:15:00+00:00");
  ::unsetenv("TZ");
  ::tzset();
}

class MessageStoreTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(email, imap_server) VALUES('a@x.test', 'imap.x.test')");
    account_ = db::get_conn().last_insert_id();
  }
  // Row id of the fixture's account, set in SetUp.
  long long account_ = 0;
};

TEST_F(MessageStoreTest, StoresOnceWithAttachmentsInsideTheAccount) {
  mail::ParsedMessage m;
  m.uid = 42;
  m.message_id = "  <id@x>  ";
  m.subject = "季度报价";
  m.sender_name = "张三";
  m.sender_email = "zhang@x.test";
  m.recipients = {"李四 <li@x.test>"};
  m.body_text = "  hello   world  ";
  m.body_html = "<p>hi <img src=\"https://t.example/p.gif\"></p>";
  m.flags = {"\\Seen", "\\Flagged"};
  m.date = timeutil::parse_iso8601("2025-03-01T17:15:00+08:00");
  // The attachments cover a name that tries to leave the directory, one without content, and an
  // inline image with a content id.
  m.attachments = {{"../../etc/passwd", "text/plain", "root:x", std::nullopt},
                   {"empty.txt", "text/plain", "", std::nullopt},
                   {"logo.png", "image/png", "PNG", std::string("logo@x")}};

  store::StoredMessage first = store::store_message(account_, "INBOX", m);
  ASSERT_TRUE(first.inserted);
  // Storing the same message again must hand back the existing row's id and add nothing.
  store::StoredMessage again = store_message(account_, "INBOX", m);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.id, first.id);

  auto& c = db::get_conn();
  auto row = c.one("SELECT * FROM emails WHERE id = ?", {first.id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("message_id"), "<id@x>");
  EXPECT_EQ(row->text("recipients"), R"(["李四 <li@x.test>"])");
  // An empty list is stored as "[]", not as NULL.
  EXPECT_EQ(row->text("cc"), "[]");
  // The body loses only its outer blanks, while the snippet also joins the inner ones.
  EXPECT_EQ(row->text("body_text"), "hello   world");
  EXPECT_EQ(row->text("snippet"), "hello world");
  EXPECT_EQ(row->text("date_sort"), "2025-03-01T09:15:00+00:00");
  EXPECT_EQ(row->integer("remote_img_count"), 1);
  EXPECT_EQ(row->integer("is_read"), 1);
  EXPECT_EQ(row->integer("starred"), 1);
  EXPECT_EQ(row->integer("has_attachments"), 1);
  // Three characters out of the four-character subject are enough to match. The count of 1 also
  // shows that the second store added no index entry.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"季度报\"'"), 1);

  auto atts = c.all("SELECT * FROM attachments WHERE email_id = ? ORDER BY id", {first.id});
  ASSERT_EQ(atts.size(), 2u);  // the empty one has neither file nor row
  auto dir = store::attachments_dir(account_, first.id);
  EXPECT_EQ(atts[0].text("filename"), ".._.._etc_passwd");
  EXPECT_EQ(std::filesystem::path(atts[0].text("path")), dir / "0_.._.._etc_passwd");
  EXPECT_EQ(test::read_text(atts[0].text("path")), "root:x");
  // The prefix is the position in the message, counting the skipped empty attachment, so the image
  // has 2 and not 1.
  EXPECT_EQ(std::filesystem::path(atts[1].text("path")), dir / "2_logo.png");
  EXPECT_EQ(atts[1].text("cid"), "logo@x");
  EXPECT_EQ(atts[1].text("mime"), "image/png");
  EXPECT_EQ(atts[1].integer("size"), 3);
  size_t files = 0;
  // Walks the whole data directory, so a file written beside the message's own directory is found
  // too. The database and its side files share the skipped prefix.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir())) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with("velmo.db")) continue;
    EXPECT_EQ(e.path().parent_path(), dir) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(MessageStoreTest, OnlyEmptyAttachmentsAndHugeBodies) {
  mail::ParsedMessage m;
  m.uid = 1;
  m.attachments = {{"a.txt", "text/plain", "", std::nullopt}};
  m.body_text = std::string(store::MAX_STORED_BODY_BYTES + 10, 'a');
  store::StoredMessage s = store::store_message(account_, "INBOX", m);
  // SQLite's length counts characters in text. The body is plain ASCII, so that equals its bytes.
  auto row = db::get_conn().one("SELECT has_attachments, length(body_text) AS n, date, date_sort FROM emails WHERE id = ?",
                                {s.id});
  EXPECT_EQ(row->integer("has_attachments"), 0);
  EXPECT_EQ(row->integer("n"), static_cast<long long>(store::MAX_STORED_BODY_BYTES));
  // A message without a date gets NULL in both columns, not the time of storing.
  EXPECT_TRUE(row->is_null("date"));
  EXPECT_TRUE(row->is_null("date_sort"));
}
