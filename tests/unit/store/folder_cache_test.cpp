// The folder cache without a server: special-use detection, the guard, the
// cached list and how a listing is written into it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "store/account_files.hpp"
#include "store/folder_cache.hpp"

using namespace velmo;
using namespace velmo::store;

// Runs the folder cache against a database and plain files, with folder listings built in memory
// in place of a server's answer. The two pure helpers, special-use detection and name cleaning,
// are checked by value alone. The other tests share a fixture that creates the tables and one
// account, whose id ties together folders, mail rows and attachment directories. Listings go in
// through upsert_listing, while mail is inserted by plain SQL. Results are then read back through
// the store's own queries, from the tables or from the disk.
TEST(FolderDetect, AttributesThenNames) {
  struct Case {
    const char* name;
    // Attributes are compared without regard to case, and ones that name no special use, such as
    // \HasNoChildren, are passed over.
    std::vector<std::string> flags;
    const char* want;  // nullptr: no special use
  } cases[] = {
      {"Whatever", {"\\HasNoChildren", "\\Sent"}, "sent"},
      {"Whatever", {"\\TRASH"}, "trash"},
      {"Sent Items", {"\\Drafts"}, "drafts"},  // the attribute wins over the name
      {"[Gmail]/All Mail", {"\\All"}, "all"},
      {"Starred", {"\\Flagged"}, "flagged"},
      {"Archive", {"\\Archive"}, nullptr},
      {"Consent forms", {}, "sent"},  // "sent" inside another word still counts
      {"已发送", {}, "sent"},
      {"草稿箱", {}, "drafts"},
      {"Bulk SPAM", {}, "junk"},
      {"垃圾邮件", {}, "junk"},
      {"Deleted Messages", {}, "trash"},
      {"废纸篓", {}, "trash"},
      {"全部邮件", {}, "all"},
      {"Projects/2025", {}, nullptr},
      {"INBOX", {"\\HasNoChildren"}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = store::detect_special_use(c.name, c.flags);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.name;
    } else {
      // The text is evaluated only on failure, when got holds a value, so it shows the wrongly
      // detected use.
      EXPECT_FALSE(got) << c.name << " -> " << got.value_or("");
    }
  }
}

// Outer blanks and trailing slashes go, however many, while slashes between levels stay. A name
// made of nothing else comes out empty.
TEST(FolderDetect, CleanName) {
  EXPECT_EQ(store::clean_folder_name("  Projects/2025/ "), "Projects/2025");
  EXPECT_EQ(store::clean_folder_name("a//"), "a");
  EXPECT_EQ(store::clean_folder_name(" / "), "");
}

class FolderCacheTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(email, imap_server) VALUES('a@x.test', 'imap.x.test')");
    // Must be read before another insert on this connection changes it.
    account_ = db::get_conn().last_insert_id();
  }
  // Returns the row id, not the uid: attachment directories are named by row id, and a uid may
  // repeat in another folder.
  long long add_mail(const std::string& folder, long long uid, bool read) {
    auto& c = db::get_conn();
    c.run("INSERT INTO emails(account_id, folder, uid, is_read) VALUES(?, ?, ?, ?)", {account_, folder, uid, read});
    return c.last_insert_id();
  }
  static mail::imap::Folder folder(std::string name, std::vector<std::string> flags = {}, std::string delim = "/") {
    return mail::imap::Folder{std::move(name), std::move(delim), std::move(flags)};
  }
  long long account_ = 0;
};

TEST_F(FolderCacheTest, ListingItemsAndGuard) {
  // An empty column falls back to the name "Archived", which the is_archive check below relies on.
  db::get_conn().run("UPDATE accounts SET archive_folder = '' WHERE id = ?", {account_});
  EXPECT_EQ(store::archive_folder_name(account_), "Archived");
  // "Archived" carries no attribute here, so its is_archive can come only from the account's
  // archive name.
  store::upsert_listing(account_, {folder("INBOX"), folder("Trash", {"\\Trash"}), folder("Starred", {"\\Flagged"}),
                            folder("Archived"), folder("Work", {}, "")});
  add_mail("INBOX", 1, false);
  add_mail("INBOX", 2, true);
  add_mail("INBOX", 3, false);
  db::get_conn().run("UPDATE emails SET archived_local = 1 WHERE uid = 3");

  Json items = store::cached_list(account_);
  // Stops the test here on a wrong size, because the checks below index into the list.
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i["name"]);
  // The cached list is sorted by name: INBOX was listed first but comes second.
  EXPECT_EQ(names, (std::vector<std::string>{"Archived", "INBOX", "Starred", "Trash", "Work"}));
  // Comparing the whole object also catches a missing or an extra key. A folder without mail
  // reports 0 unread, not null.
  EXPECT_EQ(items[0], Json::parse(R"({"name": "Archived", "delim": "/", "special_use": null, "subscribed": true,
                                      "selectable": true, "is_system": false, "is_archive": true, "unread": 0})"));
  EXPECT_EQ(items[1]["is_system"], true);
  EXPECT_EQ(items[1]["unread"], 1);  // read and locally archived mail do not count
  EXPECT_EQ(items[3]["special_use"], "trash");
  EXPECT_EQ(items[4]["delim"], "/");  // a server without a delimiter

  // INBOX is recognised in any case and has its own message, apart from the one for system
  // folders.
  EXPECT_EQ(store::folder_guard(account_, "inbox"), std::optional<std::string>("收件箱不可改名或删除"));
  EXPECT_EQ(store::folder_guard(account_, "Trash"), std::optional<std::string>("系统文件夹不可改名或删除"));
  // Having a special use is not enough to be protected: "flagged" folders may be renamed or
  // deleted.
  EXPECT_FALSE(store::folder_guard(account_, "Starred"));
  EXPECT_FALSE(store::folder_guard(account_, "Work"));
  EXPECT_FALSE(store::folder_guard(account_, "NotCached"));
}

TEST_F(FolderCacheTest, FolderDroppedByTheServerIsPurgedWithItsFiles) {
  store::upsert_listing(account_, {folder("INBOX"), folder("Old")});
  // Both messages have uid 7, so a purge that went by uid without the folder would take the wrong
  // one too.
  long long gone = add_mail("Old", 7, false);
  long long kept = add_mail("INBOX", 7, false);
  db::get_conn().run("INSERT INTO sync_state(account_id, folder, last_uid) VALUES(?, 'Old', 7)", {account_});
  auto file = store::attachments_dir(account_, gone) / "0_a.txt";
  auto kept_file = store::attachments_dir(account_, kept) / "0_k.txt";
  test::write_text(file, "x");
  test::write_text(kept_file, "k");

  // A listing is taken as complete: "Old" is absent from it, so its mail, sync state and files
  // must go, while "New" is added.
  store::upsert_listing(account_, {folder("INBOX"), folder("New")});
  auto& c = db::get_conn();
  EXPECT_FALSE(c.one("SELECT 1 FROM emails WHERE id = ?", {gone}));
  EXPECT_TRUE(c.one("SELECT 1 FROM emails WHERE id = ?", {kept}));
  EXPECT_FALSE(c.one("SELECT 1 FROM sync_state WHERE folder = 'Old'"));
  EXPECT_EQ(store::cached_list(account_).size(), 2u);
  // The message's whole directory must be gone, not just the file in it.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(kept_file));
}

// Directories left by older versions or by a crash between the row and its
// files: the start-up clean-up removes those nothing points to.
TEST_F(FolderCacheTest, OrphanAttachmentDirectoriesAreRemoved) {
  long long live = add_mail("INBOX", 1, false);
  auto live_file = store::attachments_dir(account_, live) / "0_a.txt";
  // No mail row has this id, so the directory belongs to nothing.
  auto orphan = store::attachments_dir(account_, live + 100) / "0_b.txt";
  // The message id exists, but the account in the path does not.
  auto other_account = store::attachments_dir(account_ + 1, live) / "0_c.txt";
  // "notes" is not a message id, so the clean-up must leave the directory alone.
  auto not_ours = store::account_dir(account_) / "attachments" / "notes" / "x.txt";
  for (const auto& p : {live_file, orphan, other_account, not_ours}) test::write_text(p, "x");

  // Two removals: the orphan message directory and the one of the unknown account.
  EXPECT_EQ(store::remove_orphan_account_files(), 2);
  EXPECT_TRUE(std::filesystem::exists(live_file));
  EXPECT_FALSE(std::filesystem::exists(orphan.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(store::account_dir(account_ + 1)));  // the account is gone
  EXPECT_TRUE(std::filesystem::exists(not_ours));
  EXPECT_EQ(store::remove_orphan_account_files(), 0);
}

// A folder announced with \Archive replaces the account's archive name only if that name is empty
// or the default "Archived", and the listing has no folder so named. Being called "Archive"
// without the attribute is not enough.
TEST_F(FolderCacheTest, ServerArchiveFolderIsAdoptedOnlyWhenTheAccountHasNone) {
  struct Case {
    const char* name;
    const char* stored;  // the account's archive_folder column
    std::vector<mail::imap::Folder> listing;
    const char* want;
  } cases[] = {
      {"announced, none of ours", "Archived", {folder("INBOX"), folder("存档", {"\\HasNoChildren", "\\Archive"})}, "存档"},
      {"announced, column empty", "", {folder("INBOX"), folder("Archive", {"\\ARCHIVE"})}, "Archive"},
      {"ours exists already", "Archived", {folder("Archive", {"\\Archive"}), folder("Archived")}, "Archived"},
      {"the user's own choice", "归档 2026", {folder("Archive", {"\\Archive"})}, "归档 2026"},
      {"none announced", "Archived", {folder("INBOX"), folder("Archive")}, "Archived"},
  };
  for (const auto& c : cases) {
    // Set again for each case, since an earlier listing may have changed the account's archive
    // folder.
    db::get_conn().run("UPDATE accounts SET archive_folder = ? WHERE id = ?", {std::string(c.stored), account_});
    store::upsert_listing(account_, c.listing);
    EXPECT_EQ(store::archive_folder_name(account_), c.want) << c.name;
  }
}
