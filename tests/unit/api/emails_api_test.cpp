// The e-mail routes that read the local store (no mail server involved): the
// list with its scope, filters, order and search, the recent-mail cursor, one
// message with its sanitised body, attachment downloads, request validation
// and the archive migration decision.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "store/email_list.hpp"
#include "store/email_view.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// Fills a local mail store with rows and checks what the e-mail routes return for them. A test
// names just the fields it cares about in a Mail, add() inserts the row and returns its id, and
// the helpers of the fixture send the request and parse the answer. The recent-mail cursor and the
// image trust check are called as functions instead of through a route. Settings, sender lists and
// attachment rows are written directly to the database, and the next request is expected to see
// them.
struct Mail {
  long long account = 1;
  std::string folder = "INBOX";
  long long uid = 0;  // 0: the next free one
  std::string subject;
  std::string body;
  std::optional<std::string> date;       // the message's own date
  std::optional<std::string> date_sort;  // UTC sort key
  std::string sender_email = "someone@example.com";
  std::string sender_name;
  std::string recipients = "[]";
  std::string html;
  bool read = false;
  bool starred = false;
  bool archived = false;
  bool attachments = false;
  std::string category;
  std::string message_id;
};

class EmailsApi : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
    // Every Mail belongs to account 1 unless told otherwise, so both accounts have to exist before
    // add() is used. The address and colour of account 1 reappear in the list summary.
    db::get_conn().run("INSERT INTO accounts(id, email, imap_server, color) VALUES(1, 'a@example.com', 'x', '#111111'),"
                       "(2, 'b@example.com', 'x', '#222222')");
  }

  long long add(const Mail& m) {
    // Being static, the counter runs on across the tests of one process. Automatic uids start at
    // 1001, clear of the small ones that the order test sets by hand.
    static long long next_uid = 1000;
    auto& c = db::get_conn();
    c.run("INSERT INTO emails(account_id, folder, uid, subject, body_text, date, date_sort, sender_email, sender_name, "
          "recipients, body_html, is_read, starred, archived_local, has_attachments, category, message_id) "
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {m.account, m.folder, m.uid ? m.uid : ++next_uid, m.subject, m.body, m.date, m.date_sort, m.sender_email,
           m.sender_name, m.recipients, m.html, m.read, m.starred, m.archived, m.attachments, m.category,
           m.message_id});
    return c.last_insert_id();
  }

  // Gives back the response unchecked, for queries that are meant to fail; list() goes through it
  // and expects 200.
  http::Response list_response(std::vector<std::pair<std::string, std::string>> query) {
    return call(*service_, Call{.path = "/api/emails", .query = std::move(query)});
  }
  Json list(std::vector<std::pair<std::string, std::string>> query = {}) {
    auto res = list_response(std::move(query));
    EXPECT_EQ(res.status, 200) << res.body;
    return body_json(res);
  }
  // The subjects of the listed items, in order.
  std::vector<std::string> subjects(std::vector<std::pair<std::string, std::string>> query = {}) {
    std::vector<std::string> out;
    Json page = list(std::move(query));
    for (const auto& item : page["items"]) out.push_back(item["subject"]);
    return out;
  }
  // The expected status is a parameter because most callers test a refusal and then look at its
  // detail text.
  Json post(const std::string& path, const std::string& body, int expected) {
    auto res = send(*service_, "POST", path, body);
    EXPECT_EQ(res.status, expected) << path << " " << body << " -> " << res.body;
    return body_json(res);
  }

  std::unique_ptr<app::Service> service_;
};

using Strings = std::vector<std::string>;

TEST_F(EmailsApi, SummaryShapeAndLimits) {
  // 205 messages are five more than the largest page, so the total and the page size have to
  // differ.
  for (int i = 0; i < 205; ++i) add({.subject = "m" + std::to_string(i)});
  Json page = list({{"limit", "500"}});
  // The total counts every match, while a limit of 500 is lowered to 200 items.
  EXPECT_EQ(page["total"], 205);
  EXPECT_EQ(page["items"].size(), 200u);
  // Numbers out of range are pulled into range: limit 0 gives one item, and offset -3 starts at
  // the first message. A limit that is not a number is refused with 422 instead.
  EXPECT_EQ(list({{"limit", "0"}})["items"].size(), 1u);
  EXPECT_EQ(list({{"limit", "10"}, {"offset", "-3"}})["items"][0], list({{"limit", "1"}})["items"][0]);
  EXPECT_EQ(list_response({{"limit", "many"}}).status, 422);

  Json item = list({{"limit", "1"}})["items"][0];
  Strings keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // The keys are compared in sequence, so adding, dropping or moving a field of the summary fails
  // here.
  EXPECT_EQ(keys, (Strings{"id", "account_id", "account_email", "account_color", "folder", "uid", "subject",
                           "sender_name", "sender_email", "date", "snippet", "is_read", "starred", "archived_local",
                           "has_attachments", "needs_reply", "category", "importance", "reply_reason", "recipients",
                           "answered", "forwarded", "thread_id"}));
  EXPECT_EQ(item["account_email"], "a@example.com");
  EXPECT_EQ(item["account_color"], "#111111");
  EXPECT_TRUE(item["date"].is_null());
  EXPECT_EQ(item["is_read"], false);
  EXPECT_EQ(item["reply_reason"], "");
  EXPECT_EQ(item["recipients"], Json::array());
  EXPECT_EQ(item["answered"], false);
}

TEST_F(EmailsApi, FolderScopeAndArchivedMark) {
  add({.subject = "inbox"});
  add({.subject = "inbox archived", .archived = true});
  add({.folder = "Work", .subject = "work"});
  add({.folder = "Work", .subject = "work archived", .archived = true});
  // Sorting takes the order out of the comparison, as these messages have no date and this test is
  // about which ones are listed.
  auto sorted = [](Strings s) {
    std::sort(s.begin(), s.end());
    return s;
  };
  // Without a folder the list shows INBOX mail that is not archived. Asking for archived mail
  // without a folder spans all folders, which is why the next check also finds the one in Work.
  EXPECT_EQ(subjects(), (Strings{"inbox"}));
  EXPECT_EQ(sorted(subjects({{"archived", "true"}})), (Strings{"inbox archived", "work archived"}));
  EXPECT_EQ(subjects({{"folder", "Work"}}), (Strings{"work"}));
  EXPECT_EQ(subjects({{"folder", "Work"}, {"archived", "true"}}), (Strings{"work archived"}));
  // A search covers every folder, archived or not.
  EXPECT_EQ(list({{"q", "work"}, {"folder", "INBOX"}})["total"], 2);
  // "rk" sits inside "work" and is shorter than a trigram, so both messages have to be found by
  // substring.
  EXPECT_EQ(list({{"q", "rk"}})["total"], 2);
}

TEST_F(EmailsApi, OrderIsNewestFirstWithDatelessMailLast) {
  // The two messages without a date fall back on the uid, the higher one first: 6 comes before 5.
  add({.uid = 5, .subject = "no date"});
  add({.uid = 6, .subject = "no date, higher uid"});
  add({.uid = 1, .subject = "older", .date = "2024-03-01T09:00:00+08:00", .date_sort = "2024-03-01T01:00:00+00:00"});
  add({.uid = 2, .subject = "newer", .date = "2024-03-02T09:00:00+08:00", .date_sort = "2024-03-02T01:00:00+00:00"});
  // Has the same instant as "newer", so the uid decides and 3 is listed before 2.
  add({.uid = 3, .subject = "same time, uid 3", .date = "2024-03-02T09:00:00+08:00",
       .date_sort = "2024-03-02T01:00:00+00:00"});
  // There is no sort key here, so the message's own date has to place it: February 15 falls after
  // March 1 in a newest-first list, but still ahead of the mail without a date.
  add({.uid = 4, .subject = "bad zone, date only", .date = "2024-02-15T10:00:00"});
  EXPECT_EQ(subjects(), (Strings{"same time, uid 3", "newer", "older", "bad zone, date only", "no date, higher uid",
                                 "no date"}));
}

TEST_F(EmailsApi, Filters) {
  add({.account = 1, .subject = "plain"});
  add({.account = 1, .subject = "read starred", .read = true, .starred = true});
  add({.account = 2, .subject = "other account, attachment", .attachments = true});
  add({.account = 2, .subject = "work category", .category = "work"});
  // The percent sign in the name tests escaping. If "_" worked as a wildcard, the "0_" case below
  // would match "00" or "0%" in "100%" and return this message instead of nothing. The padded,
  // upper-case "BOSS@corp" case shows that the filter trims and ignores case.
  add({.subject = "from boss", .sender_email = "boss@corp.example", .sender_name = "The 100% Boss"});
  // Recipients are stored as a JSON list in one text column, and the filter has to find a display
  // name as well as part of an address.
  add({.subject = "to list", .recipients = R"(["team@lists.example","张三 <zs@example.cn>"])"});
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    Strings expected;
  } cases[] = {
      {{{"is_read", "true"}}, {"read starred"}},
      {{{"starred", "1"}}, {"read starred"}},
      {{{"has_attachments", "true"}}, {"other account, attachment"}},
      {{{"category", "work"}}, {"work category"}},
      {{{"account_id", "2"}, {"has_attachments", "false"}}, {"work category"}},
      {{{"sender", "  BOSS@corp "}}, {"from boss"}},
      {{{"sender", "100%"}}, {"from boss"}},
      {{{"sender", "0_"}}, {}},  // "_" is not a wildcard
      {{{"recipient", "张三"}}, {"to list"}},
      {{{"recipient", "lists.example"}}, {"to list"}},
  };
  for (const auto& c : cases) {
    Strings got = subjects(c.query);
    std::sort(got.begin(), got.end());
    // The message names the first query pair, so each case needs at least one.
    EXPECT_EQ(got, c.expected) << c.query[0].first << "=" << c.query[0].second;
  }
}

TEST_F(EmailsApi, DateFilters) {
  // The sender's clock says May 2, but the instant is 23:00 UTC on May 1. Filters go by the UTC
  // key, so this message belongs to May 1.
  add({.subject = "utc day before", .date = "2024-05-02T07:00:00+08:00", .date_sort = "2024-05-01T23:00:00+00:00"});
  add({.subject = "may 2", .date = "2024-05-02T12:00:00+00:00", .date_sort = "2024-05-02T12:00:00+00:00"});
  add({.subject = "may 3, no sort key", .date = "2024-05-03T08:00:00+08:00"});
  add({.subject = "dateless"});
  // Both bounds include the day they name: before=2024-05-02 still takes in noon of that day,
  // while midnight UTC on May 3, the instant of the message without a key, is outside.
  EXPECT_EQ(subjects({{"after", "2024-05-02"}, {"before", "2024-05-02"}}), (Strings{"may 2"}));
  // 18:30 at +08:00 is 10:30 UTC, so the message at 12:00 UTC is later and stays in. Comparing the
  // written clock times would wrongly drop it.
  EXPECT_EQ(subjects({{"after", "2024-05-02T18:30:00+08:00"}}), (Strings{"may 3, no sort key", "may 2"}));
  EXPECT_EQ(subjects({{"before", "2024-05-01"}}), (Strings{"utc day before"}));

  // Covers a month and a day that do not exist, a word, and a date without zero padding. Each is
  // refused with 400, and the text starts with the name of the parameter at fault.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"after", "2024-13-01"}, {"after", "2024-02-30"}, {"before", "yesterday"}, {"before", "2024-5-1"}}) {
    auto res = list_response({{name, value}});
    EXPECT_EQ(res.status, 400) << value;
    EXPECT_EQ(body_json(res)["detail"], name + " 需为日期（YYYY-MM-DD 或 ISO 日期时间）");
  }
  // Three of the four messages match, because mail without a date is left out once a bound is
  // given.
  EXPECT_EQ(list({{"after", "2024-02-29"}})["total"], 3);  // leap day
}

TEST_F(EmailsApi, SearchPaths) {
  // Archived and outside INBOX, so it turns up when a search really runs but not when the query is
  // empty and the plain INBOX list is returned. The cases below tell the two apart by it.
  add({.folder = "Sent", .subject = "季度会议室安排", .archived = true});
  add({.subject = "会议纪要", .body = "明天开会"});
  // Two letters are shorter than a trigram, so "ab" has to be found as a substring. The upper-case
  // query must find it as well.
  add({.subject = "ab at the end", .body = "xyzab"});
  add({.subject = "quote", .body = "he said \"hi\" twice"});
  add({.subject = "percent", .body = "100% sure"});
  // The body contains words and signs that full-text search treats as operators. Queries such as
  // "NEAR(x y)" or "gamma*" must find them as ordinary text and must not end in a syntax error.
  add({.subject = "operators", .body = "alpha AND beta NEAR(x y) gamma* ^delta (eps)"});
  add({.subject = "by sender", .sender_email = "wxm@example.cn", .sender_name = "王小明"});
  struct Case {
    // A std::string can carry the NUL of one case. That case passes the length 4 explicitly;
    // without it the text would end at "ab" and find a message, where an empty result is expected.
    std::string q;
    Strings expected;
  } cases[] = {
      {"会议室", {"季度会议室安排"}},                  // trigram phrase, another folder, archived
      {"会议", {"会议纪要", "季度会议室安排"}},        // two CJK characters: substring match
      {"\u3000会议 ", {"会议纪要", "季度会议室安排"}},  // ideographic space trimmed
      {"ab", {"ab at the end"}},
      {"AB", {"ab at the end"}},
      {"\"h", {"ab at the end", "operators", "quote"}},  // an unbalanced quote closes at the end: "h"
      {"\"hi\"", {"quote"}},
      {"%", {"percent"}},
      {"_", {}},
      {"小明", {"by sender"}},
      {"wxm@", {"by sender"}},
      {"AND beta", {"operators"}},
      {"NEAR(x y)", {"operators"}},
      {"gamma*", {"operators"}},
      {"^delta", {"operators"}},
      {"(eps)", {"operators"}},
      {"alpha OR nothing", {"operators"}},  // either word
      {"\"", {"ab at the end", "by sender", "operators", "percent", "quote", "会议纪要"}},  // nothing to search: the INBOX list
      {"\"\"\"", {"ab at the end", "by sender", "operators", "percent", "quote", "会议纪要"}},
      {"*", {"operators"}},
      {std::string("ab\0c", 4), {}},
      {"\xed\xa0\x80", {}},  // a lone surrogate, encoded
      {"\xed\xa0\x80xyz", {}},
      {std::string(10000, 'x'), {}},
  };
  for (const auto& c : cases) {
    Strings got = subjects({{"q", c.q}});
    std::sort(got.begin(), got.end());
    Strings expected = c.expected;
    std::sort(expected.begin(), expected.end());
    // Only the first 40 bytes of the query are printed, as one case is 10000 characters long.
    EXPECT_EQ(got, expected) << "q=" << c.q.substr(0, 40);
  }
  // Six of the seven messages: the archived one in Sent is not part of the INBOX list.
  EXPECT_EQ(list({{"q", "   "}})["total"], 6);  // blank: the INBOX list
}

TEST_F(EmailsApi, RecentCursor) {
  // An empty store answers 0, which is also a valid cursor to start from.
  EXPECT_EQ(store::recent_emails(), Json::parse(R"({"items": [], "latest_id": 0})"));
  long long a = add({.account = 1, .subject = "one"});
  long long b = add({.account = 2, .subject = "two"});
  long long c = add({.account = 1, .folder = "Sent", .subject = "three", .archived = true});
  Json all = store::recent_emails(0, std::nullopt, 500);
  ASSERT_EQ(all["items"].size(), 3u);
  // Items run from the oldest id upwards, the reverse of the list route, and take in other folders
  // and archived mail.
  EXPECT_EQ(all["items"][0]["id"], a);
  EXPECT_EQ(all["latest_id"], c);
  // Starting after a, account 1 skips b, which belongs to account 2, and gets c.
  Json mine = store::recent_emails(a, 1);
  ASSERT_EQ(mine["items"].size(), 1u);
  EXPECT_EQ(mine["items"][0]["id"], c);
  EXPECT_EQ(store::recent_emails(a, std::nullopt, 0)["items"][0]["id"], b);  // limit 0 gives one
  Json empty = store::recent_emails(c, 2);
  EXPECT_TRUE(empty["items"].empty());
  // A poll that finds nothing keeps the cursor at c; falling back to 0 would deliver old mail
  // again.
  EXPECT_EQ(empty["latest_id"], c);
}

TEST_F(EmailsApi, SingleMessageSanitisedWithImagePermission) {
  // One specimen of each thing the sanitiser handles: an event handler, a remote image, an image
  // embedded by content id, and a script.
  const std::string html =
      R"html(<p onclick="x()">Hi</p><img src="https://track.example/p.png"><img src="cid:logo@x"><script>alert(1)</script>)html";
  long long id = add({.subject = "html", .body = "Hi", .sender_email = "News@Shop.Example", .recipients = R"(["to@x"])",
                      .html = html});
  auto dir = data_dir() / "accounts/1/attachments" / std::to_string(id);
  // Both files are 8 bytes long, in line with the size column of the rows inserted below.
  write_text(dir / "0_logo.png", "\x89PNG\r\n\x1a\n");
  write_text(dir / "1_report.pdf", "%PDF-1.4");
  auto& c = db::get_conn();
  // The cid value is what links the logo row to the "cid:logo@x" image in the HTML. The report has
  // none and is a plain attachment.
  c.run("INSERT INTO attachments(email_id, filename, mime, size, path, cid) VALUES(?, 'logo.png', 'image/png', 8, ?, "
        "'logo@x'), (?, 'report.pdf', 'application/pdf', 8, ?, NULL)",
        {id, (dir / "0_logo.png").string(), id, (dir / "1_report.pdf").string()});

  // An empty images argument leaves the parameter out of the request, so stored trust and settings
  // decide. A which of 0 stands for the HTML message.
  auto get = [&](const std::string& images, long long which = 0) {
    Call call_{.path = "/api/emails/" + std::to_string(which ? which : id)};
    if (!images.empty()) call_.query = {{"images", images}};
    auto res = call(*service_, call_);
    EXPECT_EQ(res.status, 200) << res.body;
    return body_json(res);
  };
  Json m = get("");
  EXPECT_EQ(m["subject"], "html");
  EXPECT_EQ(m["recipients"], Json::parse(R"(["to@x"])"));
  EXPECT_EQ(m["cc"], Json::array());
  // Counts the remote image alone; the cid: image comes from the message itself and is not
  // blocked.
  EXPECT_EQ(m["remote_blocked"], 1);
  std::string body = m["body_html"];
  EXPECT_EQ(body.find("script"), std::string::npos);
  EXPECT_EQ(body.find("onclick"), std::string::npos);
  EXPECT_EQ(body.find("track.example"), std::string::npos);
  EXPECT_NE(body.find("data:image/png;base64,"), std::string::npos);  // the cid: image embedded
  ASSERT_EQ(m["attachments"].size(), 2u);
  // The download address is signed: a new tab or an <img> sends no header.
  std::string path = "/api/attachments/" + std::to_string(m["attachments"][1]["id"].get<long long>()) + "/download";
  std::string url = m["attachments"][1]["download_url"];
  ASSERT_EQ(url.rfind(path + "?exp=", 0), 0u) << url;
  // The signed address has just been checked by its prefix, so it is removed to compare the rest
  // exactly. That comparison also shows that the file's path on disk is not sent.
  m["attachments"][1].erase("download_url");
  EXPECT_EQ(m["attachments"][1], Json::parse(R"({"id": )" + std::to_string(m["attachments"][1]["id"].get<long long>()) +
                                             R"(, "filename": "report.pdf", "mime": "application/pdf", "size": 8})"));
  // Without a token and without a signature the same path is refused, so the 200 further down is
  // owed to the signature.
  Call fetch{.path = path, .with_token = false};
  EXPECT_EQ(call(*service_, fetch).status, 401);
  std::string query = url.substr(path.size() + 1);
  auto amp = query.find('&');
  // The query reads "exp=E&sig=S": skipping 4 characters drops "exp=", and amp + 5 steps over
  // "&sig=". Adding inline does not invalidate the signature.
  fetch.query = {{"exp", query.substr(4, amp - 4)}, {"sig", query.substr(amp + 5)}, {"inline", "1"}};
  EXPECT_EQ(call(*service_, fetch).status, 200);
  // A fresh address on demand, for a download opened after that one expired.
  auto link = test::get(*service_, path.substr(0, path.size() - 9) + "/link");
  ASSERT_EQ(link.status, 200) << link.body;
  std::string fresh = body_json(link)["download_url"];
  EXPECT_EQ(fresh.rfind(path + "?exp=", 0), 0u);
  EXPECT_EQ(test::get(*service_, "/api/attachments/9999/link").status, 404);
  EXPECT_EQ(m["is_read"], false);  // reading does not mark read

  // images=true shows remote images for this one request; the 1 expected further down confirms
  // that nothing was remembered.
  EXPECT_EQ(get("true")["remote_blocked"], 0);
  c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('@shop.example', 'image_trust')");
  EXPECT_EQ(get("")["remote_blocked"], 0);
  // Clears the matching entry first, otherwise it would hide whether "@example" matches. A pattern
  // names a whole domain, not its last part.
  c.run("DELETE FROM sender_lists");
  c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('@example', 'image_trust')");  // not the domain
  EXPECT_EQ(get("")["remote_blocked"], 1);
  // The general setting comes last because it stays on for the rest of the test and would cover up
  // the results of the sender patterns.
  db::set_setting("allow_remote_images", true);
  EXPECT_EQ(get("")["remote_blocked"], 0);

  long long plain = add({.subject = "plain", .body = "text only"});
  Json p = get("", plain);
  EXPECT_TRUE(p["body_html"].is_null());
  EXPECT_EQ(p["remote_blocked"], 0);

  // An AI reply waiting for review is named, so the reader can link to it.
  EXPECT_TRUE(p["pending_draft_id"].is_null());
  // A reply already sent to the same message must not be reported; the id expected below is that
  // of the draft still pending review.
  c.run("INSERT INTO user_drafts(account_id, in_reply_to, status, origin) VALUES(1, ?, 'sent', 'ai')", {plain});
  c.run("INSERT INTO user_drafts(account_id, in_reply_to, status, origin) VALUES(1, ?, 'pending_review', 'ai')", {plain});
  EXPECT_EQ(get("", plain)["pending_draft_id"], c.last_insert_id());
}

TEST_F(EmailsApi, ImageTrustPatterns) {
  auto& c = db::get_conn();
  // One exact address, one domain, and one entry of another list type. The address does not trust
  // its neighbours at example.com, the domain does not extend to subdomains, and a blacklist entry
  // gives no image trust.
  c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('friend@example.com', 'image_trust'), "
        "('@trusted.example', 'image_trust'), ('@black.example', 'blacklist')");
  struct Case {
    const char* sender;
    bool trusted;
  } cases[] = {{" Friend@Example.com ", true}, {"other@example.com", false}, {"a@TRUSTED.example", true},
               {"a@sub.trusted.example", false}, {"a@black.example", false}, {"", false}};
  for (const auto& k : cases) EXPECT_EQ(contacts::is_image_trusted(k.sender), k.trusted) << k.sender;
}

TEST_F(EmailsApi, MissingIdsAndBadRequests) {
  EXPECT_EQ(body_json(get(*service_, "/api/emails/999"))["detail"], "邮件不存在");
  EXPECT_EQ(get(*service_, "/api/emails/999").status, 404);
  EXPECT_EQ(get(*service_, "/api/emails/abc").status, 422);
  EXPECT_EQ(post("/api/emails/999/action", R"({"action": "read"})", 404)["detail"], "邮件不存在");
  long long id = add({.subject = "x"});
  std::string action = "/api/emails/" + std::to_string(id) + "/action";
  // An action that is present but unknown is a 400 with a text, while a missing field, as in the
  // empty body below, is a 422 from validation.
  EXPECT_EQ(post(action, R"({"action": "explode"})", 400)["detail"], "未知操作：explode");
  EXPECT_EQ(post(action, R"({"action": "move"})", 400)["detail"], "move 需要目标文件夹");
  // A folder of blanks counts as no folder.
  EXPECT_EQ(post(action, R"({"action": "move", "folder": "  "})", 400)["detail"], "move 需要目标文件夹");
  post(action, R"({})", 422);

  // An empty list is well formed, so it gets a 400 with its own text; a list holding a word, or no
  // list at all, is a 422.
  EXPECT_EQ(post("/api/emails/batch-action", R"({"ids": [], "action": "read"})", 400)["detail"], "ids 为空");
  EXPECT_EQ(post("/api/emails/batch-action", R"({"ids": [1], "action": "nuke"})", 400)["detail"], "未知操作：nuke");
  EXPECT_EQ(post("/api/emails/batch-action", R"({"ids": [1], "action": "move"})", 400)["detail"],
            "move 需要目标文件夹");
  post("/api/emails/batch-action", R"({"ids": ["x"], "action": "read"})", 422);
  post("/api/emails/batch-action", R"({"action": "read"})", 422);
  // Ids without a message are ignored: nothing updated, nothing failed.
  EXPECT_EQ(post("/api/emails/batch-action", R"({"ids": [998, 999, 998], "action": "star"})", 200),
            Json::parse(R"({"ok": true, "updated": 0, "failed": 0})"));
}

TEST_F(EmailsApi, AttachmentDownloadTypesAndDisposition) {
  long long email = add({.subject = "files"});
  auto dir = data_dir() / "accounts/1/attachments" / std::to_string(email);
  // Inline display needs both inline=1 and a suitable type: PNG, PDF and HTML get it, while SVG,
  // ZIP and an untyped file are sent as attachments regardless. An empty type becomes
  // application/octet-stream, and IMAGE/PNG is answered in lower case.
  struct Case {
    std::string filename;
    std::string mime;
    std::string inline_query;
    std::string type;
    // Characters that do not fit the plain filename become "_", so the two Chinese characters and
    // both quotes give "__ _v2_.docx". The real name follows percent-encoded as UTF-8 in
    // filename*.
    std::string disposition;
  } cases[] = {
      {"a.png", "IMAGE/PNG", "1", "image/png", "inline; filename=\"a.png\""},
      {"a.png", "image/png", "0", "image/png", "attachment; filename=\"a.png\""},
      {"a.png", "image/png", "", "image/png", "attachment; filename=\"a.png\""},
      {"a.svg", "image/svg+xml", "1", "image/svg+xml", "attachment; filename=\"a.svg\""},
      {"a.pdf", "application/pdf", "1", "application/pdf", "inline; filename=\"a.pdf\""},
      {"a.html", "text/html; charset=utf-8", "1", "text/html; charset=utf-8", "inline; filename=\"a.html\""},
      {"a.zip", "application/zip", "1", "application/zip", "attachment; filename=\"a.zip\""},
      {"blob", "", "1", "application/octet-stream", "attachment; filename=\"blob\""},
      {"报告 \"v2\".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "0",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "attachment; filename=\"__ _v2_.docx\"; "
       "filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%22v2%22.docx"},
  };
  int n = 0;
  for (const auto& k : cases) {
    // The counter keeps the files apart, since a.png occurs three times, and shows that the name
    // offered for download comes from the row and not from the disk.
    auto path = dir / (std::to_string(n++) + "_file");
    write_text(path, "content " + k.filename);
    // The stored size of 1 is deliberately unlike the real length; the whole file must be sent all
    // the same.
    db::get_conn().run("INSERT INTO attachments(email_id, filename, mime, size, path) VALUES(?, ?, ?, 1, ?)",
                       {email, k.filename, k.mime, path.string()});
    long long id = db::get_conn().last_insert_id();
    Call c{.path = "/api/attachments/" + std::to_string(id) + "/download"};
    if (!k.inline_query.empty()) c.query = {{"inline", k.inline_query}};
    auto res = call(*service_, c);
    ASSERT_EQ(res.status, 200) << k.filename;
    EXPECT_EQ(res.body, "content " + k.filename);
    EXPECT_EQ(res.content_type, k.type);
    EXPECT_EQ(res.header("Content-Disposition"), k.disposition);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    // An HTML attachment may open inline, so the policy keeps its scripts from running and its
    // remote content from loading, leaving data: images and inline styles. It is expected for
    // every type.
    EXPECT_EQ(res.header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'");
  }
  // No row, or a row whose file is gone.
  EXPECT_EQ(body_json(get(*service_, "/api/attachments/9999/download"))["detail"], "附件不存在");
  // This path is never written, so the row exists without its file and the download must be a 404.
  db::get_conn().run("INSERT INTO attachments(email_id, filename, mime, size, path) VALUES(?, 'gone', '', 1, ?)",
                     {email, (dir / "gone").string()});
  auto gone = get(*service_, "/api/attachments/" + std::to_string(db::get_conn().last_insert_id()) + "/download");
  EXPECT_EQ(gone.status, 404);
}

TEST_F(EmailsApi, ArchiveMigrationDecision) {
  // With no archived mail there is nothing to decide, and the question counts as done.
  EXPECT_EQ(body_json(get(*service_, "/api/emails/archived_pending")), Json::parse(R"({"count": 0, "done": true})"));
  EXPECT_EQ(post("/api/emails/archived_migrate", "", 200),
            Json::parse(R"({"ok": true, "job_id": null, "migrating": 0})"));
  // Migrating nothing starts no job, yet the decision is still recorded.
  EXPECT_EQ(db::get_setting("archive_migrate_done"), true);

  // Reopens the decision, which the call above has closed; otherwise the next answer would say
  // done.
  db::set_setting("archive_migrate_done", 0);
  add({.subject = "pending", .archived = true});
  // Already lies in the target folder, so it does not count as pending. Of the three messages,
  // just the first is both marked and still elsewhere.
  add({.folder = "Archived", .subject = "already there", .archived = true});
  add({.subject = "not marked"});
  EXPECT_EQ(body_json(get(*service_, "/api/emails/archived_pending")), Json::parse(R"({"count": 1, "done": false})"));
  EXPECT_EQ(post("/api/emails/archived_dismiss", "", 200), Json::parse(R"({"ok": true})"));
  // Dismissing closes the question but moves nothing, so the count stays at 1.
  EXPECT_EQ(body_json(get(*service_, "/api/emails/archived_pending")), Json::parse(R"({"count": 1, "done": true})"));
  EXPECT_EQ(subjects(), (Strings{"not marked"}));  // the marked mail stays out of INBOX
}

}  // namespace
