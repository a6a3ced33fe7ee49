// Folder routes against the real Dovecot: listing with special folders,
// creating, renaming with the local mail carried over, deleting, the guard,
// folders changed by another client, and the archive folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "http/error_mapping.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/client.hpp"
#include "support/service_client.hpp"
#include "support/velmo_process.hpp"
#include "store/account_files.hpp"
#include "mailbox/folder_ops.hpp"
#include "sync/sync_engine.hpp"

using namespace velmo;

namespace {

// Fixture that keeps one app::Service on top of the server environment SyncServerTest prepares.
// Tests send requests through call() and folders(), then compare the JSON replies with the rows
// they read straight from db::get_conn().
class FoldersApi : public test::SyncServerTest {
 protected:
  void SetUp() override {
    SyncServerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the service is built.
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  http::Response call(const std::string& method, long long id, const std::string& name = {},
                      const std::string& body = {}) {
    test::Call c{.method = method, .path = "/api/accounts/" + std::to_string(id) + "/folders", .body = body};
    // An empty name leaves the query parameter out altogether instead of sending it empty; the 422
    // check relies on this.
    if (!name.empty()) c.query = {{"name", name}};
    return test::call(*service_, c);
  }
  Json folders(long long id, bool refresh = false) {
    test::Call c{.path = "/api/accounts/" + std::to_string(id) + "/folders"};
    if (refresh) c.query = {{"refresh", "true"}};
    return test::body_json(test::call(*service_, c))["folders"];
  }
  // The result points into the list, so the list must outlive it. Passing a temporary, as in
  // find(folders(id), "Done"), works because the pointer is tested within the same expression.
  static const Json* find(const Json& list, const std::string& name) {
    for (const auto& f : list) {
      if (f["name"] == name) return &f;
    }
    return nullptr;
  }
  std::unique_ptr<app::Service> service_;
};

// Gives n messages numbered from 1, with a one-byte attachment apiece, so that stored mail also
// has something on disk to clean up.
std::vector<std::string> some(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(test::make_message({.subject = "m " + std::to_string(i), .attachment_name = "a.txt",
                                      .attachment_body = "x"}));
  }
  return out;
}

}  // namespace

TEST_F(FoldersApi, ListCreateAndRefusals) {
  std::string user = env().new_user("folders");
  long long id = add_account(user);
  Json list = folders(id);  // nothing cached yet: asks the server
  ASSERT_TRUE(find(list, "INBOX"));
  EXPECT_EQ((*find(list, "INBOX"))["is_system"], true);
  EXPECT_EQ((*find(list, "Trash"))["special_use"], "trash");
  EXPECT_EQ((*find(list, "Archive"))["is_archive"], false);

  // The surrounding spaces and the trailing slash are dropped, while the inner slash stays as the
  // hierarchy separator. The reply carries the resulting name, which is the one to look up
  // afterwards.
  auto res = call("POST", id, {}, R"({"name": " Projects/2025/ "})");
  EXPECT_EQ(test::body_json(res), Json::parse(R"({"ok": true, "name": "Projects/2025"})"));
  EXPECT_TRUE(find(folders(id), "Projects/2025"));

  // POST takes the folder name from the body, PATCH and DELETE take it from the query. Rows with
  // 400 carry the messages for names and folders that may not be used, rows with 502 those for a
  // refusal by the mail server. All of them are refusals, so no row prepares state for the next.
  struct Case {
    const char* method;
    std::string name;
    std::string body;
    int status;
    const char* detail;
  } cases[] = {
      {"POST", "", R"({"name": "Projects/2025"})", 400, "文件夹「Projects/2025」已存在"},
      {"POST", "", R"({"name": "inbox"})", 400, "文件夹名不合法"},
      {"POST", "", R"({"name": " / "})", 400, "文件夹名不合法"},
      {"POST", "", R"({"name": "~tilde"})", 502, "服务器拒绝创建文件夹"},
      {"PATCH", "INBOX", R"({"new_name": "X"})", 400, "收件箱不可改名或删除"},
      {"PATCH", "Work", R"({"new_name": "inbox"})", 400, "新名称不合法"},
      {"PATCH", "Work", R"({"new_name": "Work/"})", 400, "新名称不合法"},
      {"PATCH", "Trash", R"({"new_name": "Bin"})", 400, "系统文件夹不可改名或删除"},
      {"PATCH", "Missing", R"({"new_name": "Other"})", 502, "服务器拒绝重命名文件夹"},
      {"DELETE", "inbox", "", 400, "收件箱不可删除"},
      {"DELETE", "Trash", "", 400, "系统文件夹不可改名或删除"},
      {"DELETE", "Missing", "", 502, "服务器拒绝删除文件夹"},
  };
  for (const auto& c : cases) {
    res = call(c.method, id, c.name, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.name << " " << c.body;
    EXPECT_EQ(test::body_json(res)["detail"], c.detail) << c.method << " " << c.name << " " << c.body;
  }
  EXPECT_EQ(call("PATCH", id, {}, R"({"new_name": "x"})").status, 422);  // the current name is required

  res = call("GET", 999);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(test::body_json(res)["detail"], "账号不存在");
  // The account points at a free port, so fetching the list fails on the connection. The detail is
  // compared by its prefix, leaving the text of the underlying error open.
  long long down = add_account(env().new_user("down"), {}, test::free_port());
  res = call("GET", down);
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(test::body_json(res)["detail"].get<std::string>().starts_with("获取文件夹失败：")) << res.body;
}

TEST_F(FoldersApi, RenameCarriesLocalMailAndDeletePurgesIt) {
  std::string user = env().new_user("rename");
  long long id = add_account(user);
  load(user, "Work", some(3));
  folders(id, true);
  ASSERT_TRUE(sync::sync_account(id, {"Work"})["ok"]);
  auto& c = db::get_conn();
  // Attachment directories are found by email id, so the ids are collected now; after the delete
  // there are no rows left to read them from.
  std::vector<long long> ids;
  for (const auto& r : c.all("SELECT id FROM emails ORDER BY uid")) ids.push_back(r.integer("id"));
  ASSERT_EQ(ids.size(), 3u);

  auto res = call("PATCH", id, "Work", R"({"new_name": "Done"})");
  EXPECT_EQ(test::body_json(res), Json::parse(R"({"ok": true, "name": "Done"})"));
  // The rename must move the three rows with their UIDs and the sync checkpoint to the new name.
  // Losing the checkpoint would make the next sync treat the folder as unknown.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails WHERE folder = 'Done' AND uid IN (1, 2, 3)"), 3);
  EXPECT_EQ(c.scalar("SELECT last_uid FROM sync_state WHERE folder = 'Done'"), 3);
  EXPECT_TRUE(find(folders(id), "Done"));
  EXPECT_FALSE(find(folders(id), "Work"));
  // The server kept the UIDVALIDITY: the next sync continues from the checkpoint.
  load(user, "Done", some(1));
  // The added message gets UID 4 and the checkpoint is 3, so one message is new and the total is 3
  // + 1 = 4. Fetching the folder afresh would report more.
  Json r = sync::sync_account(id, {"Done"});
  EXPECT_EQ(r["folders"][0]["new_count"], 1) << r.dump();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails"), 4);

  EXPECT_EQ(test::body_json(call("DELETE", id, "Done")), Json::parse(R"({"ok": true})"));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM sync_state"), 0);
  // The rows are gone already; this checks that the files of the first three messages went with
  // them.
  for (long long e : ids) EXPECT_FALSE(std::filesystem::exists(store::attachments_dir(id, e)));
  EXPECT_FALSE(find(folders(id, true), "Done"));
}

TEST_F(FoldersApi, ChangesByAnotherClientAndTheArchiveFolder) {
  std::string user = env().new_user("other");
  long long id = add_account(user);
  load(user, "Temp", some(2));
  folders(id, true);
  ASSERT_TRUE(sync::sync_account(id, {"Temp"})["ok"]);
  {
    // The second session lives in its own block so that it is closed before the folder list is
    // refreshed.
    auto other = imap(user);
    other->run(mail::imap::cmd_delete("Temp"));
    other->run(mail::imap::cmd_create("Fresh"));
  }
  // Refreshing the list is what notices the missing folder, and it also removes the two stored
  // messages of "Temp" without a sync in between.
  Json list = folders(id, true);
  EXPECT_FALSE(find(list, "Temp"));
  EXPECT_TRUE(find(list, "Fresh"));
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM emails"), 0);

  // The first call creates the folder on the server and the second must return the same name
  // instead of failing because it exists.
  EXPECT_EQ(mailbox::ensure_archive_folder(id), "Archived");
  EXPECT_EQ(mailbox::ensure_archive_folder(id), "Archived");  // already there
  list = folders(id, true);
  const Json* archived = find(list, "Archived");
  ASSERT_TRUE(archived);
  // The archive folder is marked as such but is not a system folder, two flags that the list
  // reports independently.
  EXPECT_EQ((*archived)["is_archive"], true);
  EXPECT_EQ((*archived)["is_system"], false);
  auto session = imap(user);
  EXPECT_EQ(mailbox::ensure_archive_with_mb(*session, id, "Later/Box"), "Later/Box");
  // A try block instead of EXPECT_THROW, because both the HTTP status mapped from the exception
  // and its text are checked.
  try {
    mailbox::ensure_archive_with_mb(*session, id, "~refused");
    FAIL();
  } catch (const mailbox::FolderError& e) {
    EXPECT_EQ(http::error_status(e), 502);
    EXPECT_EQ(std::string(e.what()), "服务器拒绝创建归档文件夹「~refused」");
  }
}
