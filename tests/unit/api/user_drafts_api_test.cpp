// The drafts API without a mail server: creation and its refusals, PATCH that
// writes only what is given, the status machine with its messages, the reply
// and forward builders with their quote block, uploads that cannot leave the
// draft's folder, template attachments copied once, and the bulk clear.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/service.hpp"
#include "compose/drafts.hpp"
#include "compose/outbox.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// A request whose path may carry a query string ("?a=b&c=d").
http::Response request(app::Service& service, const std::string& method, const std::string& target,
                       const std::string& body) {
  Call c;
  c.method = method;
  c.body = body;
  // When there is no '?', q is npos and substr(0, npos) gives the whole target, so the path is
  // right in both cases and the query stays empty.
  const size_t q = target.find('?');
  c.path = target.substr(0, q);
  if (q != std::string::npos) {
    // Values are passed on as written, without percent-decoding: "?status=bogus" becomes the pair
    // status / bogus, and a name without '=' gets an empty value.
    for (const auto& pair : text::split(target.substr(q + 1), '&')) {
      const size_t eq = pair.find('=');
      c.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    }
  }
  // The cases for GET and DELETE pass an empty body and so send no content type; the JSON type
  // goes only with a body that needs it.
  if (!body.empty()) c.headers.emplace_back("content-type", "application/json");
  return call(service, c);
}

// Each test gets its own data directory, a service without a front end, account 1 and email 7. The
// ids are fixed so that request bodies and builder calls can name them directly.
class DraftsApi : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'me@example.com', 'x')");
    // The row is awkward on purpose: an empty subject, a body with '<' and a line break, blanks
    // around the sender, and recipients that hold the account's own address, the sender and an
    // empty entry. 1 December 2026 is a Tuesday, so the "Mon" contradicts the date, and the reply
    // test expects an introduction without one.
    c.run("INSERT INTO emails(id, account_id, folder, uid, subject, body_text, date, sender_email, sender_name, "
          "recipients) VALUES(7, 1, 'INBOX', 1, '', 'a < b\n第二行', 'Mon, 1 Dec 2026 10:00:00 +0800', "
          "' boss@example.com ', ' 老板 ', '[\"Me@Example.com\", \"x@example.com\", \"BOSS@example.com\", \"\", "
          "\"y@example.com\"]')");
  }
  Json post(const std::string& path, const std::string& body = "{}") {
    // The whole response is kept besides the parsed body, so that a failing expectation can still
    // print the status and raw text.
    last_ = send(*service_, "POST", path, body);
    return body_json(last_);
  }
  Json draft(const std::string& body = R"({"account_id": 1, "to_addrs": "a@example.com", "subject": "s"})") {
    return post("/api/user-drafts", body)["draft"];
  }
  std::string path(const Json& d, const std::string& tail = "") {
    return "/api/user-drafts/" + std::to_string(d["id"].get<long long>()) + tail;
  }
  std::unique_ptr<app::Service> service_;
  http::Response last_;
};

}  // namespace

TEST_F(DraftsApi, RefusalsAnswerWithTheirStatusAndMessage) {
  // One draft in the editing state serves the whole table. Each request on it is refused, so it
  // stays in that state and no row depends on the rows before it.
  const Json d = draft();
  const struct {
    std::string method, path, body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", "/api/user-drafts", "{}", 400, "缺少发件账号"},
      {"POST", "/api/user-drafts", R"({"account_id": 9})", 400, "发件账号不存在"},
      {"GET", "/api/user-drafts?status=bogus", "", 400, "status 需为 editing/scheduled/pending_review/sent/discarded"},
      {"GET", "/api/user-drafts/999", "", 404, "草稿不存在"},
      {"DELETE", "/api/user-drafts?status=editing", "", 400, "仅支持清空已发送/已丢弃"},
      {"POST", path(d, "/unschedule"), "{}", 400, "该草稿未在定时队列中"},
      {"POST", path(d, "/reopen"), "{}", 400, "仅已丢弃的草稿可恢复"},
      {"POST", path(d, "/schedule"), R"({"send_at": "明天"})", 400, "时间格式无效"},
      {"POST", path(d, "/schedule"), R"({"send_at": "2020-01-01T08:00"})", 400, "定时时间必须晚于当前时间"},
      {"POST", path(d, "/copy-template-attachments"), R"({"template_id": "t1"})", 404, "模板不存在"},
      {"DELETE", path(d, "/attachments/5"), "", 404, "附件不存在"},
      {"POST", path(d, "/regenerate"), "{}", 400, "仅待审草稿可重写"},
      {"POST", "/api/user-drafts/999/send", "{}", 404, "草稿不存在"},
  };
  for (const auto& c : cases) {
    // The rows need request() instead of send() because some targets carry a query string, which
    // has to be split from the path first.
    auto res = request(*service_, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body_json(res)["detail"], c.detail) << c.method << " " << c.path;
  }
}

TEST_F(DraftsApi, PatchWritesOnlyWhatIsGiven) {
  const Json d = draft();
  // The stamp is set far into the past so that a write shows up at once; two real stamps taken
  // within the same second could look equal.
  db::get_conn().run("UPDATE user_drafts SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_EQ(send(*service_, "PATCH", path(d), "{}").status, 200);
  Json after = body_json(get(*service_, path(d)))["draft"];
  EXPECT_EQ(after["updated_at"], "2000-01-01 00:00:00");
  send(*service_, "PATCH", path(d), R"({"subject": "新主题", "to_addrs": null})");
  after = body_json(get(*service_, path(d)))["draft"];
  EXPECT_EQ(after["subject"], "新主题");
  EXPECT_EQ(after["to_addrs"], "a@example.com");
  EXPECT_NE(after["updated_at"], "2000-01-01 00:00:00");
  // A PATCH checks the account as creation does, with the same message for an id that has no row.
  EXPECT_EQ(body_json(send(*service_, "PATCH", path(d), R"({"account_id": 42})"))["detail"], "发件账号不存在");
}

TEST_F(DraftsApi, StatusMachine) {
  const Json d = draft();
  EXPECT_EQ(post(path(d, "/schedule"), R"({"send_at": "2099-01-01T08:00"})")["draft"]["status"], "scheduled")
      << last_.status << " " << last_.body;
  // A scheduled draft has to leave the queue before it can be discarded, which is why the next two
  // steps unschedule it first.
  EXPECT_EQ(post(path(d, "/discard"))["detail"], "仅待审/编辑中的草稿可丢弃");
  EXPECT_EQ(post(path(d, "/unschedule"))["draft"]["status"], "editing");
  EXPECT_EQ(post(path(d, "/discard"))["draft"]["status"], "discarded");
  // Discarding closes the draft to scheduling even with a valid future time; only after the reopen
  // below is it editable again.
  EXPECT_EQ(post(path(d, "/schedule"), R"({"send_at": "2099-01-01T08:00"})")["detail"], "该草稿已发送或已丢弃");
  EXPECT_EQ(post(path(d, "/reopen"))["draft"]["status"], "editing");

  // An AI draft goes back to review; an offset is compared as an instant.
  db::get_conn().run("UPDATE user_drafts SET origin = 'ai', status = 'pending_review'");
  // The answer gives the time back exactly as sent, offset included, and not converted to another
  // zone.
  EXPECT_EQ(post(path(d, "/schedule"), R"({"send_at": "2099-01-01T08:00+08:00"})")["draft"]["send_at"],
            "2099-01-01T08:00+08:00");
  // The state to return to depends on the origin: the same call gave "editing" above, before the
  // row was marked as coming from AI.
  EXPECT_EQ(post(path(d, "/unschedule"))["draft"]["status"], "pending_review");

  post(path(d, "/discard"));
  // The second draft is still being edited when the clear runs, so a count of 1 and its survival
  // show that only the requested status is deleted.
  const Json other = draft();
  auto res = request(*service_, "DELETE", "/api/user-drafts?status=discarded", "");
  EXPECT_EQ(body_json(res)["deleted"], 1);
  EXPECT_EQ(get(*service_, path(other)).status, 200);
}

TEST_F(DraftsApi, ReplyAllAndForwardBuilders) {
  auto reply = compose::create_reply_draft(7, "<p>好的</p>", true, "extra@example.com, X@example.com", "");
  EXPECT_EQ(reply.to_addrs, "boss@example.com");
  // Worked through in order: Me@ is the account itself and is dropped, x@ stays, BOSS@ is already
  // in To, the empty entry goes, y@ stays. Then extra@ is appended, and X@ is dropped because it
  // equals x@ when case is ignored.
  EXPECT_EQ(reply.cc_addrs, "x@example.com,y@example.com,extra@example.com");
  // An empty subject gives the bare prefix, with no blank after it.
  EXPECT_EQ(reply.subject, "Re:");
  EXPECT_EQ(reply.mode, "reply");
  // A date that cannot be read leaves the introduction without one.
  EXPECT_EQ(reply.body_html,
            "<p>好的</p><p><br></p><p>老板 写道：</p><blockquote><p>a &lt; b<br>第二行</p></blockquote>");
  ASSERT_TRUE(reply.email);

  try {
    // Email 12345 does not exist, yet the expected message is about recipients: " , " holds no
    // address, and that is checked before the email is looked up.
    compose::create_forward_draft(12345, " , ", "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "转发需要至少一个收件人（to）");
  }
  // The two addresses differ only in case, so one remains, in the spelling that came first.
  auto fwd = compose::create_forward_draft(7, "a@x.example, A@x.example", "");
  EXPECT_EQ(fwd.to_addrs, "a@x.example");
  EXPECT_EQ(fwd.in_reply_to, std::optional<long long>(7));  // flagged as forwarded once sent
  EXPECT_EQ(fwd.subject, "Fwd:");
}

TEST_F(DraftsApi, UploadsStayInTheDraftFolderAndTemplatesCopyOnce) {
  const Json d = draft();
  const long long id = d["id"];
  // Files as the upload receives them: already in the draft's folder.
  int n = 0;
  auto received = [&](const std::string& name, const std::string& bytes) {
    // The counter gives each upload a different temporary name, and the name claimed by the client
    // plays no part in it.
    const auto file = compose::draft_dir(id) / (".upload-" + std::to_string(n++));
    std::filesystem::create_directories(file.parent_path());
    write_text(file, bytes);
    return compose::Upload{name, "", file, static_cast<long long>(bytes.size())};
  };
  // Four hostile or odd names: a climb with "../", a Windows path, no name at all, and 500
  // characters. The second file's five bytes include a NUL, so its size is checked below as 5 and
  // not as the 4 a C string would give.
  auto out = compose::add_attachments(id, {received("../../evil.txt", "x"),
                                           received("dir\\sub\\报价.pdf", std::string("%PDF\0", 5)),
                                           received("", ""), received(std::string(500, 'n'), "y")});
  ASSERT_EQ(out.attachments.size(), 4u);
  for (const auto& a : out.attachments) {
    EXPECT_EQ(std::filesystem::path(a.path).parent_path(), compose::draft_dir(id)) << a.path;
    EXPECT_TRUE(std::filesystem::exists(a.path));
    // 255 bytes is the usual limit for one file name on Linux. The id prefix counts towards it, so
    // the 500-character name has to be cut to less than the full limit.
    EXPECT_LE(std::filesystem::path(a.path).filename().string().size(), 255u);
  }
  // On disk a file is called by its row id, an underscore and the last component of the claimed
  // name; the id keeps two uploads of the same name apart.
  EXPECT_EQ(std::filesystem::path(out.attachments[0].path).filename(), std::to_string(out.attachments[0].id) + "_evil.txt");
  EXPECT_EQ(std::filesystem::path(out.attachments[2].path).filename(), std::to_string(out.attachments[2].id) + "_attachment");
  EXPECT_EQ(out.attachments[1].size, 5);

  std::filesystem::create_directories(compose::template_files_dir("t1"));
  write_text(compose::template_files_dir("t1") / "d1.bin", "模板附件");
  // Only the first entry can be copied: its disk_name leads to the d1.bin written above. The
  // second names a file that is not there and the third is not an object; both are passed over
  // without failing the request.
  db::set_setting("compose_templates", Json::parse(R"([{"id": "t1", "attachments": [
      {"filename": "价目.xlsx", "mime": "x", "size": 12, "disk_name": "../t1/d1.bin"},
      {"filename": "缺失.txt", "disk_name": "nope.bin"}, 3]}])"));
  EXPECT_EQ(post(path(d, "/copy-template-attachments"), R"({"template_id": "t1"})")["copied"], 1);
  // Repeating the call finds the attachment already on the draft and reports 0, so a second click
  // does not double it.
  EXPECT_EQ(post(path(d, "/copy-template-attachments"), R"({"template_id": "t1"})")["copied"], 0);

  EXPECT_EQ(send(*service_, "DELETE", path(d), "").status, 200);
  // Deleting the draft has to take its folder along, with the uploads and the template copy in it.
  EXPECT_FALSE(std::filesystem::exists(compose::draft_dir(id)));
}
