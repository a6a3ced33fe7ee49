// The drafts and template routes of the real binary over HTTP, with the real
// Dovecot and SMTP sink and the scripted model endpoint: multipart uploads as
// a browser sends them (several files, hostile names, past the size limit)
// landing only inside the data directory, template ids that try to climb out,
// sends that must be refused or must leave out a file deleted on disk, and the
// AI regenerate routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "compose/outbox.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/mime.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives the running program through its HTTP routes and checks the effects where they land: in
// later answers, in files on disk, in the mail the SMTP sink received and in the requests the
// model endpoint recorded. Each test has its own process from SetUp and builds its state through
// the API in a fixed order: an account before a draft, a draft or saved template before an upload,
// an AI profile before a rewrite. JSON calls go through one helper, while uploads use a multipart
// body built by hand so that names and bytes reach the server unaltered.
constexpr long long LIMIT = 52428800;  // 50 MiB: a draft's or template's attachments together

// An empty filename makes the part a plain form field instead of a file.
struct Part {
  std::string field, filename, content;
};

// Must not occur in any uploaded content, or the part would end early.
const char* const BOUNDARY = "----velmo-test-boundary-7d1f";

// Names and contents are copied in without escaping, which lets NUL, backslashes and ".." through
// as they are. A double quote or line break in a name would damage the part's header, so the cases
// here avoid both.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + BOUNDARY + "--\r\n";
}

// Every regular file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that does not exist gives an empty list instead of an
  // exception.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

class DraftsOverHttp : public SyncServerTest {
 protected:
  void SetUp() override {
    SyncServerTest::SetUp();
    // Without this return a process would be started even for a test that the base class has
    // already skipped.
    if (IsSkipped() || HasFatalFailure()) return;
    velmo_ = std::make_unique<VelmoProcess>(VelmoProcess::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
    // A fatal failure in SetUp makes gtest leave out the test body, so no request is sent to a
    // process without a port.
    ASSERT_EQ(velmo_->port() > 0, true);
  }
  VelmoProcess& velmo() { return *velmo_; }

  // Adds `user` through the API: IMAP on the server's IMAPS port, SMTP with STARTTLS on submission.
  long long add_account_over_http(const std::string& user) {
    auto added = velmo().send("POST", "/api/accounts",
                              Json{{"email", user}, {"password", "pw-" + user}, {"imap_server", "localhost"},
                                   {"imap_port", env().imaps_port()}, {"smtp_server", "localhost"},
                                   {"smtp_port", env().submission_port()}}
                                  .dump());
    // ASSERT macros need a function returning void, so a wrong status is only recorded here and
    // the next line still runs.
    EXPECT_EQ(added.status, 200) << added.body;
    return parse_json(added.body).value()["account"]["id"];
  }
  Json json(const std::string& method, const std::string& path, const Json& body, int expect = 200) {
    // A null body is sent as an empty string, as the GET calls need; Json::object() is sent as
    // "{}".
    auto res = velmo().send(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_EQ(res.status, expect) << method << " " << path << ": " << res.body;
    // An answer that is not JSON becomes null, so the caller's own checks fail instead of the
    // helper.
    return parse_json(res.body).value_or(Json());
  }
  HttpAnswer upload(const std::string& path, const std::vector<Part>& parts) {
    // The content type has to carry the boundary, and the access cookie is added by hand because
    // this call does not go through velmo().send.
    return http_request(velmo().port(), "POST", path, multipart(parts), {{"Cookie", velmo().access_cookie()}},
                        std::string("multipart/form-data; boundary=") + BOUNDARY);
  }
  long long new_draft(long long account, const std::string& to, const std::string& subject) {
    return json("POST", "/api/user-drafts", {{"account_id", account}, {"to_addrs", to}, {"subject", subject},
                                             {"body_html", "<p>见附件</p>"}})["draft"]["id"];
  }
  std::unique_ptr<VelmoProcess> velmo_;
};

}  // namespace

TEST_F(DraftsOverHttp, UploadsLandInsideTheDataDirectoryOnly) {
  const long long account = add_account_over_http(env().new_user("upload"));
  const long long id = new_draft(account, "a@example.com", "附件");
  const std::string route = "/api/user-drafts/" + std::to_string(id) + "/attachments";
  const fs::path data = velmo().data_dir();
  const std::string prefix = "drafts/" + std::to_string(id) + "/";
  // The explicit length is needed because the first byte is NUL. The CR LF and two dashes inside
  // look like the start of a delimiter, which a careless parser would take for the end of the
  // part.
  const std::string binary("\x00\x01\xff\r\n--\x89PNG", 10);

  struct Case {
    const char* what;
    std::vector<Part> parts;
    int status;
    std::vector<std::string> stored;  // the stored names without their "<id>_" prefix, in order
  };
  // 504 characters in all. The stored name keeps the last 200, that is 196 times "n" and ".txt",
  // so the extension survives.
  const std::string long_name = std::string(500, 'n') + ".txt";
  // Stored names lose everything up to the last slash or backslash, and NUL bytes. The name ".."
  // leaves nothing usable and becomes "attachment". The two 422 cases have no file under the field
  // "files", so they expect nothing stored.
  const std::vector<Case> cases = {
      {"several files, binary content", {{"files", "a.txt", "hello"}, {"files", "b.bin", binary}}, 200, {"a.txt", "b.bin"}},
      {"directories", {{"files", "dir/sub/报告.txt", "x"}, {"files", "C:\\Users\\me\\evil.txt", "x"}}, 200,
       {"报告.txt", "evil.txt"}},
      {"dot-dot", {{"files", "..", "x"}, {"files", "../../../../evil2.txt", "x"}}, 200, {"attachment", "evil2.txt"}},
      {"NUL inside the name", {{"files", std::string("nul\0.txt", 8), "x"}}, 200, {"nul.txt"}},
      {"500 characters", {{"files", long_name, "x"}}, 200, {long_name.substr(long_name.size() - 200)}},
      {"UTF-8 name", {{"files", "报价单 ✓ 2026.pdf", "%PDF"}}, 200, {"报价单 ✓ 2026.pdf"}},
      {"a plain field and a file", {{"note", "", "not a file"}, {"files", "c.txt", "c"}}, 200, {"c.txt"}},
      {"no file at all", {{"note", "", "x"}}, 422, {}},
      {"other field name", {{"file", "x.txt", "x"}}, 422, {}},
  };
  // All cases upload to the same draft, so this counts the attachments left by earlier ones. The
  // first case stores 2, so the second finds its files at indexes 2 and 3.
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = upload(route, c.parts);
    ASSERT_EQ(res.status, c.status) << res.body;
    const Json draft = json("GET", "/api/user-drafts/" + std::to_string(id), nullptr)["draft"];
    // Also covers the refused cases: their stored list is empty, so the count must not have moved.
    ASSERT_EQ(draft["attachments"].size(), stored + c.stored.size());
    // Plain fields are left out so that files[i] lines up with stored[i]; otherwise "note" would
    // be compared with c.txt.
    std::vector<const Part*> files;
    for (const auto& p : c.parts) {
      if (p.field == "files") files.push_back(&p);
    }
    for (size_t i = 0; i < c.stored.size(); ++i) {
      const Json& a = draft["attachments"][stored + i];
      // The attachment's id leads the name on disk, which keeps two uploads of the same name in
      // one draft apart.
      const std::string disk = prefix + std::to_string(a["id"].get<long long>()) + "_" + c.stored[i];
      EXPECT_EQ(read_text(data / disk), files[i]->content) << disk;
      // The answer keeps the name exactly as it was sent, directories and NUL included; only the
      // name on disk is reduced.
      EXPECT_EQ(a["filename"], files[i]->filename);
      EXPECT_EQ(a["size"], static_cast<long long>(files[i]->content.size()));
    }
    stored += c.stored.size();
  }

  // 50 MiB + 1 byte in all, the last byte in a second file: refused while
  // reading, and nothing of it stays.
  const auto before = files_below(data / "drafts");
  const Json attachments_before = json("GET", "/api/user-drafts/" + std::to_string(id), nullptr)["draft"]["attachments"];
  // The cases above add up to 26 bytes, so big.bin has 52428774 and fills the limit exactly. The
  // single byte of the second file is what goes over.
  long long used = 0;
  for (const auto& a : attachments_before) used += a["size"].get<long long>();
  auto refused = upload(route, {{"files", "big.bin", std::string(static_cast<size_t>(LIMIT - used), 'z')},
                                {"files", "one-more.bin", "!"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parse_json(refused.body).value()["detail"], "草稿附件总量超过 50MB 上限");
  // The request is all or nothing: big.bin would have fitted alone, yet it must not stay either.
  EXPECT_EQ(files_below(data / "drafts"), before);
  EXPECT_EQ(json("GET", "/api/user-drafts/" + std::to_string(id), nullptr)["draft"]["attachments"], attachments_before);
  EXPECT_EQ(velmo().get("/api/health").status, 200);  // the service goes on after the cut-off connection

  // Nothing landed outside the draft's folder, nor beside the data directory.
  for (const auto& f : files_below(data)) EXPECT_FALSE(f.find("evil") != std::string::npos && !f.starts_with(prefix)) << f;
  // Covers accepted uploads as well as the refused one: no file with such a name may be left
  // behind.
  for (const auto& f : files_below(data / "drafts")) EXPECT_EQ(f.find(".upload-"), std::string::npos) << f;
  EXPECT_FALSE(fs::exists(data.parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(data.parent_path() / "evil2.txt"));
}

TEST_F(DraftsOverHttp, TemplateUploadsStayInTheirFolderAndStopAtTheLimit) {
  const fs::path root = velmo().data_dir() / "compose_template_files";
  // Templates must be saved before they can take files. The PUT replaces the whole list, so a
  // template left out of a later one is dropped.
  json("PUT", "/api/compose-extras",
       {{"templates", Json::parse(R"([{"id": "..", "name": "点", "content": "x"},
                                      {"id": "...", "name": "三点", "content": "y"},
                                      {"id": "周报 <2026>:*?", "name": "符号", "content": "z"}])")}});
  struct Case {
    const char* what;
    std::string id, encoded_id;
    std::string stem;  // of the folder below compose_template_files
  };
  // Each unsafe character becomes one underscore: the blank and "<" give two, ">:*?" gives four.
  // Both dotted ids shrink to the same stem, so only what follows the dash can tell them apart.
  // The first id is percent-encoded so that its dots are not taken for a path step on the way.
  const std::vector<Case> cases = {{"two dots", "..", "%2E%2E", "_-"},
                                   {"three dots", "...", "...", "_-"},
                                   {"unsafe characters", "周报 <2026>:*?", "%E5%91%A8%E6%8A%A5%20%3C2026%3E%3A%2A%3F",
                                    "周报__2026____-"}};
  std::set<std::string> folders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The content is the template's own id, so a file overwritten by another template would show
    // up in the comparison below.
    auto res = upload("/api/compose-extras/templates/" + c.encoded_id + "/attachments", {{"files", "../t.txt", c.id}});
    ASSERT_EQ(res.status, 200) << res.body;
    // The part after the dash is not spelled out in the table, so the full name comes from the
    // program's own function and the stem check ties it to a known value.
    const std::string folder = compose::safe_template_name(c.id);
    EXPECT_TRUE(folder.starts_with(c.stem)) << folder;
    // Each template its own folder: the second dotted id must not replace the first one's file.
    EXPECT_TRUE(folders.insert(folder).second) << folder;
    // Template files are numbered from 0 within their template, and "../" is gone from the name.
    EXPECT_EQ(read_text(root / folder / "0_t.txt"), c.id);
  }
  EXPECT_EQ(files_below(root).size(), cases.size());  // nothing anywhere else

  auto unsaved = upload("/api/compose-extras/templates/nope/attachments", {{"files", "a.txt", "a"}});
  EXPECT_EQ(unsaved.status, 404);
  EXPECT_EQ(parse_json(unsaved.body).value()["detail"], "模板不存在（先保存模板再添加附件）");
  EXPECT_FALSE(fs::exists(root / "nope"));

  // Exactly the limit in one request, then one byte more in the next.
  json("PUT", "/api/compose-extras", {{"templates", Json::parse(R"([{"id": "big", "name": "大", "content": ""}])")}});
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(root / f)) << f;  // dropped templates lose their folders
  // Two halves of 26214400 bytes make exactly 52428800, which must be accepted: the limit itself
  // is still allowed.
  const std::string half(static_cast<size_t>(LIMIT / 2), 'h');
  auto full = upload("/api/compose-extras/templates/big/attachments", {{"files", "1.bin", half}, {"files", "2.bin", half}});
  // The answer is cut to 300 characters to keep a failure message readable.
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 300);
  auto over = upload("/api/compose-extras/templates/big/attachments", {{"files", "3.bin", "!"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(parse_json(over.body).value()["detail"], "模板附件总量超过 50MB 上限");
  // The refusal takes away only its own file; the two stored before it stay.
  EXPECT_EQ(files_below(root / "big"), (std::vector<std::string>{"0_1.bin", "1_2.bin"}));

  // A fresh template refused on its first upload keeps no folder either.
  json("PUT", "/api/compose-extras",
       {{"templates", Json::parse(R"([{"id": "big", "name": "大", "content": ""}, {"id": "new", "name": "新", "content": ""}])")}});
  // The first file alone fills the limit and the second goes one byte over, so the refusal comes
  // after a full-sized file has already been sent.
  auto first = upload("/api/compose-extras/templates/new/attachments",
                      {{"files", "a.bin", std::string(static_cast<size_t>(LIMIT), 'a')}, {"files", "b.bin", "b"}});
  EXPECT_EQ(first.status, 400);
  EXPECT_FALSE(fs::exists(root / "new"));
}

TEST_F(DraftsOverHttp, SendRefusesBlankRecipientsAndSkipsDeletedFiles) {
  const std::string user = env().new_user("send");
  const long long account = add_account_over_http(user);

  // Only blanks and separators: the string is not empty, but it holds no address. Creating such a
  // draft is allowed; the refusal comes on sending.
  const long long blank = new_draft(account, " ;, ; ", "空收件人");
  auto refused = velmo().send("POST", "/api/user-drafts/" + std::to_string(blank) + "/send");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parse_json(refused.body).value()["detail"], "收件人不能为空");
  // The draft stays editable, so the user can fill in a recipient and send again.
  EXPECT_EQ(json("GET", "/api/user-drafts/" + std::to_string(blank), nullptr)["draft"]["status"], "editing");

  // A unique token in the subject, by which the sink's copy is found.
  const std::string marker = unique_token();
  const long long id = new_draft(account, "to@example.com", "附件 " + marker);
  // Eight bytes with a line holding only a dot, which ends the message in SMTP unless the sender
  // encodes or escapes it.
  const std::string binary("\x00\xff\x01\r\n.\r\n", 8);
  ASSERT_EQ(upload("/api/user-drafts/" + std::to_string(id) + "/attachments",
                   {{"files", "gone.txt", "x"}, {"files", "季度 报表.bin", binary}})
                .status,
            200);
  const Json atts = json("GET", "/api/user-drafts/" + std::to_string(id), nullptr)["draft"]["attachments"];
  // Deletes the file behind the program's back while the draft still lists it. The attachments
  // come in upload order, so index 0 is gone.txt.
  fs::remove(velmo().data_dir() / "drafts" / std::to_string(id) /
             (std::to_string(atts[0]["id"].get<long long>()) + "_gone.txt"));
  EXPECT_EQ(json("POST", "/api/user-drafts/" + std::to_string(id) + "/send", Json::object())["ok"], true);

  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  const mail::ParsedMessage got = mail::parse_message(record->message);
  // Two files were uploaded, and the missing one neither stops the send nor leaves an empty
  // attachment.
  ASSERT_EQ(got.attachments.size(), 1u);
  // The recipient sees the name the user uploaded, not the stored file's.
  EXPECT_EQ(got.attachments[0].filename, "季度 报表.bin");
  EXPECT_EQ(got.attachments[0].payload, binary);
  EXPECT_EQ(json("GET", "/api/user-drafts/" + std::to_string(id), nullptr)["draft"]["status"], "sent");
  // Once sent, the draft's folder is removed along with the file that was still in it.
  EXPECT_FALSE(fs::exists(velmo().data_dir() / "drafts" / std::to_string(id)));
}

TEST_F(DraftsOverHttp, RegenerateRoutesAgainstTheScriptedModel) {
  FakeLlmServer llm;
  const std::string user = env().new_user("regen");
  const std::string marker = unique_token();
  // Loaded before the account is added, so the message is already waiting when the program first
  // reads the INBOX.
  load(user, "INBOX", {make_message({.subject = "询价 " + marker, .body = "请报价 100 台", .from = "王经理 <wang@example.com>"})});
  const long long account = add_account_over_http(user);
  long long email_id = 0;
  // Adding the account does not wait for its mail, so the list is polled up to 200 times, 50 ms
  // apart, for about 10 seconds. The user is new and has one message, so the first item is the
  // right one.
  for (int i = 0; i < 200 && !email_id; ++i) {
    const Json items = json("GET", "/api/emails?limit=5", nullptr)["items"];
    if (!items.empty()) email_id = items[0]["id"];
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(email_id, 0);

  // Without an AI profile the request is refused with the configuration message.
  auto unconfigured = velmo().send("POST", "/api/user-drafts/regenerate-for-email", Json{{"email_id", email_id}}.dump());
  EXPECT_EQ(unconfigured.status, 400) << unconfigured.body;
  // The refusal must come before the model is contacted.
  EXPECT_EQ(llm.request_count(), 0u);

  // No call selects this profile; saving the first one is enough for the requests below to use it.
  json("POST", "/api/ai/profiles", {{"name", "本地"}, {"base_url", llm.base_url()}, {"model", "qwen"}, {"api_key", "k"}});
  // The reply has to be queued before the request that will use it. Its Markdown asterisks must
  // come out as a strong element in the draft.
  llm.push(LlmReply::text("您好，**已收到**。"));
  const Json first = json("POST", "/api/user-drafts/regenerate-for-email", {{"email_id", email_id}, {"instruction", "简短"}});
  const Json d = first["draft"];
  EXPECT_EQ(d["status"], "pending_review");
  EXPECT_EQ(d["origin"], "ai");
  EXPECT_EQ(d["account_id"], account);
  // The address alone, without the sender's display name.
  EXPECT_EQ(d["to_addrs"], "wang@example.com");
  EXPECT_EQ(d["subject"], "Re: 询价 " + marker);
  EXPECT_EQ(d["instruction"], "简短");
  EXPECT_NE(d["body_html"].get<std::string>().find("<strong>已收到</strong>"), std::string::npos) << d["body_html"];
  // Like every reply, it quotes the message it answers.
  EXPECT_NE(d["body_html"].get<std::string>().find(" 写道：</p><blockquote>"), std::string::npos);
  EXPECT_NE(d["body_html"].get<std::string>().find("请报价 100 台"), std::string::npos);
  EXPECT_NE(llm.last().body.find("请报价 100 台"), std::string::npos);
  EXPECT_NE(llm.last().body.find("简短"), std::string::npos);

  // Asked again for the same message: the same pending draft is rewritten.
  llm.push(LlmReply::text("第二版"));
  const Json again = json("POST", "/api/user-drafts/regenerate-for-email", {{"email_id", email_id}})["draft"];
  // The same id shows that the draft was updated, not joined by a second one.
  EXPECT_EQ(again["id"], d["id"]);
  EXPECT_NE(again["body_html"].get<std::string>().find("第二版"), std::string::npos);

  llm.push(LlmReply::text("第三版"));
  // This route names the draft itself, while the one above finds it through the message.
  const std::string regen = "/api/user-drafts/" + std::to_string(d["id"].get<long long>()) + "/regenerate";
  const Json third = json("POST", regen, {{"instruction", "正式"}})["draft"];
  EXPECT_EQ(third["id"], d["id"]);
  EXPECT_EQ(third["instruction"], "正式");
  EXPECT_NE(third["body_html"].get<std::string>().find("第三版"), std::string::npos);
  // A rewrite replaces the reply text but must keep the quoted original below it.
  EXPECT_NE(third["body_html"].get<std::string>().find("请报价 100 台"), std::string::npos);

  // Refusals, each leaving the draft as it was.
  const long long human = new_draft(account, "a@example.com", "人写的");
  struct Refusal {
    std::string path;
    Json body;
    int status;
    std::string detail;  // a prefix of it
  };
  // The draft created through the API has the status "editing", so it is refused with 400, while
  // unknown ids give 404. The last entry is a valid request that fails only because the model
  // does.
  const std::vector<Refusal> refusals = {
      {"/api/user-drafts/regenerate-for-email", {{"email_id", 987654}}, 404, "邮件不存在"},
      {"/api/user-drafts/" + std::to_string(human) + "/regenerate", Json::object(), 400, "仅待审草稿可重写"},
      {"/api/user-drafts/987654/regenerate", Json::object(), 404, "草稿不存在"},
      {regen, Json::object(), 502, "AI 调用失败："},
  };
  // Only one error reply is queued, and the last entry needs it, so the three before it must be
  // refused without asking the model.
  llm.push(LlmReply::error(400, R"({"error": {"message": "context too long"}})"));
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    auto res = velmo().send("POST", r.path, r.body.dump());
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_TRUE(parse_json(res.body).value()["detail"].get<std::string>().starts_with(r.detail)) << res.body;
  }
  // The failed call came after the third version, so that text must still be there unchanged.
  EXPECT_EQ(json("GET", "/api/user-drafts/" + std::to_string(d["id"].get<long long>()), nullptr)["draft"]["body_html"],
            third["body_html"]);
}
