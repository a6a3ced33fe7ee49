// Account routes that need no mail server: the form resolution, refusals,
// edits that fail before any login, grants, the record, deletion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "mail/account_forms.hpp"
#include "mailbox/account_admin.hpp"
#include "mail/presets.hpp"
#include "security/secret_store.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "store/account_files.hpp"
#include "util/error.hpp"

using namespace velmo;
using namespace velmo::test;

// Taken together the rows fix the rule: exactly one @ with something before it, no spaces on
// either side, and a domain holding a dot that is neither its first nor its last character.
// "a@bco" fails for want of a dot and "a@.bco" for a leading one, while "a@b..c" passes because
// doubled dots inside the domain are not refused. Non-ASCII text is accepted on both sides of the
// @.
TEST(AccountForms, AddressCheck) {
  struct Case {
    const char* email;
    bool ok;
  } cases[] = {
      {"a@b.co", true},     {"user.name+tag@mail.example.com", true}, {"ab", false},     {"@b.co", false},
      {"a@@b.co", false},   {"a@b@c.co", false},  {"a b@b.co", false}, {"a@b .co", false}, {"a@.bco", false},
      {"a@bco.", false},    {"a@bco", false},     {"张@例子.中国", true}, {"a@b..c", true},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed address tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(mail::is_valid_email(c.email), c.ok) << c.email;
}

// One AccountInput is changed step by step, so every stage inherits what the earlier ones left in
// it; the password set here stays in place to the end. Reordering the stages means resetting the
// fields they rely on.
TEST(AccountForms, ResolutionFromPresetsAndInput) {
  mail::AccountInput in;
  in.email = "  someone@qq.com ";
  in.password = "code";
  auto r = mail::resolve_account_input(in);
  EXPECT_EQ(r.cfg.email, "someone@qq.com");
  EXPECT_EQ(r.cfg.imap_server, "imap.qq.com");
  EXPECT_EQ(r.cfg.imap_port, 993);
  EXPECT_EQ(r.cfg.smtp_server, "smtp.qq.com");
  EXPECT_EQ(r.provider, std::optional<std::string>("QQ 邮箱"));
  EXPECT_EQ(r.cfg.password, "code");

  // A blank server and a zero port do not keep the preset from applying: the SMTP port comes out
  // as 587 instead of the 465 that the next stage gets without a preset.
  in.email = "me@icloud.com";  // a preset with another SMTP port
  in.imap_server = " ";
  in.imap_port = 0;
  EXPECT_EQ(mail::resolve_account_input(in).cfg.smtp_port, 587);

  // No preset knows this domain, so the host typed by the user carries the resolution. The missing
  // IMAP port falls back to 993, and SMTP stays without a host but still gets port 465.
  in.email = "me@unknown-company.test";
  in.imap_server = "imap.unknown-company.test";
  in.imap_port = std::nullopt;
  r = mail::resolve_account_input(in);
  EXPECT_EQ(r.cfg.imap_port, 993);
  EXPECT_EQ(r.cfg.smtp_server, "");
  EXPECT_EQ(r.cfg.smtp_port, 465);
  EXPECT_FALSE(r.provider);

  // With neither a preset nor a typed host there is nothing to connect to, so resolution must
  // throw. FAIL() records the failure and returns from the test when it does not, and an exception
  // of another type would pass this handler and fail the test too.
  in.imap_server = std::nullopt;
  try {
    mail::resolve_account_input(in);
    FAIL();
  } catch (const velmo::ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("无法识别服务商，请手动填写 IMAP 服务器。") + mail::MANUAL_NOTE);
  }
}

// Runs the account routes against a migrated database. Tests prepare and inspect rows through
// db::get_conn() and act through the service, so both have to look at the same database.
class AccountsApiTest : public DataDirTest {
 protected:
  // Overriding SetUp hides the base version, so it is called by hand and first. The tables are
  // migrated before the service is built, and insert() depends on them as well.
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  // Writes the row directly, so no route gets the chance to try a login. Columns not named here
  // keep their schema defaults, which several tests build on. Only password accounts get a stored
  // secret, and that is what later makes has_password true for one account and false for an OAuth
  // one.
  long long insert(const std::string& email, const std::string& auth_type = "password") {
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server, auth_type) VALUES(?, 'imap.x.test', ?)", {email, auth_type});
    // The id is read straight after the insert, before storing the secret could write anything
    // else.
    long long id = c.last_insert_id();
    if (auth_type == "password") security::set_secret("account_pwd:" + std::to_string(id), "secret");
    return id;
  }
  http::Response req(const std::string& method, const std::string& path, const std::string& body = {}) {
    return send(*service_, method, path, body);
  }
  std::unique_ptr<app::Service> service_;
};

// No account is inserted here, so id 99 is unknown and the four rows that use it must end in 404.
// The other rows are turned down for what their body says, with 400.
TEST_F(AccountsApiTest, RefusalsBeforeAnyConnection) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    // A std::string rather than a const char* like its neighbours, because one row joins its text
    // with MANUAL_NOTE at run time and the struct has to own the result.
    std::string detail;
  } cases[] = {
      {"POST", "/api/accounts/test", R"({"email": "bad", "password": "x"})", 400, "邮箱地址格式不正确"},
      {"POST", "/api/accounts", R"({"email": "x@nowhere.test", "password": "x"})", 400,
       std::string("无法识别服务商，请手动填写 IMAP 服务器。") + mail::MANUAL_NOTE},
      {"POST", "/api/accounts/probe", R"({"email": "a@b"})", 400, "邮箱地址格式不正确"},
      {"PATCH", "/api/accounts/99", R"({"color": "#6366f1"})", 404, "账号不存在"},
      {"PATCH", "/api/accounts/99/ai-grants", "{}", 404, "账号不存在"},
      {"DELETE", "/api/accounts/99", "", 404, "账号不存在"},
      {"POST", "/api/accounts/99/sync", "", 404, "账号不存在"},
  };
  for (const auto& c : cases) {
    auto res = req(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(body_json(res)["detail"], c.detail) << c.path;
  }
  // A body that lacks the password field is a 422, unlike the malformed address in the table,
  // which arrives with all its fields and gets 400.
  EXPECT_EQ(req("POST", "/api/accounts", R"({"email": "a@b.co"})").status, 422);
  // qq.com is covered by a preset, as the resolution test shows, yet the answer is found false
  // with a null note.
  EXPECT_EQ(body_json(req("POST", "/api/accounts/probe", R"({"email": "x@qq.com"})")),
            Json::parse(R"({"found": false, "note": null})"));
  // Compared with mail::presets() itself, so adding a provider needs no change here, but the route
  // has to keep the first preset first.
  Json providers = body_json(req("GET", "/api/providers"));
  EXPECT_EQ(providers["providers"].size(), mail::presets().size());
  EXPECT_EQ(providers["providers"][0]["name"], mail::presets()[0].name);
  EXPECT_EQ(providers["manual_note"], mail::MANUAL_NOTE);
}

// The edits pile up on one row, and later checks lean on earlier ones: the permission saved first
// and the last name stored are both read again further down.
TEST_F(AccountsApiTest, EditsThatNeedNoLogin) {
  long long id = insert("a@x.test");
  std::string path = "/api/accounts/" + std::to_string(id);
  auto res = req("PATCH", path, R"({"style_prompt": "  简洁  ", "ai_permission": "readonly"})");
  ASSERT_EQ(res.status, 200);
  Json account = body_json(res)["account"];
  EXPECT_EQ(account["style_prompt"], "简洁");
  EXPECT_EQ(account["ai_permission"], "readonly");
  // A prompt of spaces only is trimmed to nothing and stored as null. The sender name below
  // differs, since there an empty string is kept as such.
  EXPECT_EQ(body_json(req("PATCH", path, R"({"style_prompt": "   "})"))["account"]["style_prompt"], nullptr);
  // The limit is inclusive: 2001 characters are refused and 2000 are accepted.
  EXPECT_EQ(req("PATCH", path, Json{{"style_prompt", std::string(2001, 'x')}}.dump()).status, 422);
  EXPECT_EQ(req("PATCH", path, Json{{"style_prompt", std::string(2000, 'x')}}.dump()).status, 200);

  // The sender name: trimmed, line ends and other control characters made
  // spaces (it goes into a header), cut to 100 characters; empty is a choice too.
  struct NameCase {
    Json given;
    std::string stored;
  } names[] = {
      {" 李娜 ", "李娜"},
      {"Ann\r\nBcc: x@evil.test", "Ann  Bcc: x@evil.test"},
      {std::string(150, 'n'), std::string(100, 'n')},
      {"", ""},
  };
  // In the second row \r and \n each turn into one space, hence the two spaces before "Bcc:", and
  // the text stays on one line.
  for (const auto& n : names) {
    res = req("PATCH", path, Json{{"display_name", n.given}}.dump());
    ASSERT_EQ(res.status, 200) << n.given;
    EXPECT_EQ(body_json(res)["account"]["display_name"], n.stored);
  }
  // Relies on the last row of the table having just stored "". The query yields 0 because the
  // column holds an empty string and not NULL.
  EXPECT_EQ(db::get_conn().one("SELECT display_name IS NULL AS unset FROM accounts WHERE id = ?", {id})->integer("unset"), 0);
  // Two limits apply to the name: 150 characters were accepted and cut to 100, but 1001 are
  // refused outright.
  EXPECT_EQ(req("PATCH", path, Json{{"display_name", std::string(1001, 'x')}}.dump()).status, 422);

  res = req("PATCH", path, R"({"ai_permission": "all"})");
  EXPECT_EQ(body_json(res)["detail"], "ai_permission 需为 readonly/draft_review");
  // A refused colour after an accepted permission: the permission stays saved.
  res = req("PATCH", path, R"({"ai_permission": "draft_review", "color": "#000000"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(body_json(res)["detail"], "color 需为调色板内取值");
  // The row held readonly since the first edit, so finding draft_review shows that this request
  // wrote it before the colour was refused. A PATCH is therefore not all or nothing.
  EXPECT_EQ(db::get_conn().one("SELECT ai_permission FROM accounts WHERE id = ?", {id})->text("ai_permission"),
            "draft_review");

  long long oauth = insert("o@gmail.com", "oauth2");
  std::string opath = "/api/accounts/" + std::to_string(oauth);
  EXPECT_EQ(body_json(req("PATCH", opath, R"({"password": "x"})"))["detail"],
            "OAuth2 授权账号无需密码，请在账号卡片点「重新授权」更新令牌");
  EXPECT_EQ(body_json(req("PATCH", opath, R"({"smtp_port": 587})"))["detail"], "OAuth2 账号服务器随服务商预设，无需手动修改");
  // The stored host is emptied first, so neither the row nor the blank value in the request offers
  // one, and the edit ends in a refusal before any login.
  db::get_conn().run("UPDATE accounts SET imap_server = '' WHERE id = ?", {id});
  EXPECT_EQ(body_json(req("PATCH", path, R"({"imap_server": " ", "smtp_port": 587})"))["detail"], "IMAP 服务器不能为空");
}

TEST_F(AccountsApiTest, RecordsAndGrants) {
  long long id = insert("a@x.test");
  long long broken = insert("b@x.test", "oauth2");
  db::get_conn().run("UPDATE accounts SET ai_grants = '{not json' WHERE id = ?", {broken});
  Json list = body_json(req("GET", "/api/accounts"))["accounts"];
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  // The keys are compared in iteration order, which works because Json keeps insertion order. A
  // field added to the record has to be added here at the same position.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "display_name", "has_password", "provider_name", "imap_server", "imap_port",
                                            "smtp_server", "smtp_port", "imap_security", "smtp_security",
                                            "smtp_username", "color", "auth_type", "oauth_provider",
                                            "ai_permission", "ai_grants", "is_ai_mailbox", "style_prompt", "status",
                                            "status_detail", "last_sync_at", "sync_running", "sync_queued"}));
  EXPECT_EQ(list[0]["has_password"], true);
  EXPECT_EQ(list[1]["has_password"], false);
  EXPECT_EQ(list[0]["status"], "never_synced");
  // The record names the grants the agent applies: the older mapping for an
  // account stored without any, none for unreadable ones.
  EXPECT_EQ(list[0]["ai_grants"], Json::parse(R"({"read": true, "draft": true, "organize": true, "send": false,
                                                  "delete": false})"));
  EXPECT_EQ(list[1]["ai_grants"], Json::parse(R"({"read": false, "draft": false, "organize": false, "send": false,
                                                  "delete": false})"));
  // ai_grants is still unset for this account, so the change of ai_permission alone turns draft
  // and organize off in the record.
  db::get_conn().run("UPDATE accounts SET ai_permission = 'readonly' WHERE id = ?", {id});
  EXPECT_EQ(body_json(req("GET", "/api/accounts"))["accounts"][0]["ai_grants"],
            Json::parse(R"({"read": true, "draft": false, "organize": false, "send": false, "delete": false})"));
  db::get_conn().run("UPDATE accounts SET ai_permission = 'draft_review' WHERE id = ?", {id});

  // Whatever is stored, the record shows the set the agent works with.
  for (const char* stored : {R"({"read": 1, "draft": "yes", "send": 0})", R"({"organize": true, "delete": []})", "[1]", ""}) {
    // The stored values cover truthy and falsy non-booleans, a partial object, JSON that is no
    // object, and an empty string. The expectation comes from resolve_grants, so this pins the
    // agreement of record and agent, not a particular set.
    db::get_conn().run("UPDATE accounts SET ai_grants = ? WHERE id = ?", {std::string(stored), id});
    Json shown = body_json(req("GET", "/api/accounts"))["accounts"][0]["ai_grants"];
    std::set<std::string> on;
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      // A JSON number 1 does not equal true, so a raw stored value passed through unconverted
      // would be missing from the set.
      if (it.value() == true) on.insert(it.key());
    }
    EXPECT_EQ(on, agent::resolve_grants({id})) << stored;
  }
  db::get_conn().run("UPDATE accounts SET ai_grants = NULL WHERE id = ?", {id});

  // An account signed in through OAuth is stored with its grants.
  long long signed_in = mailbox::upsert_oauth_account("o@x.test", "gmail", "Gmail", mail::MailConfig{});
  // Read from the column, because the account list also shows grants for rows that have none
  // stored and could not tell the two apart.
  EXPECT_EQ(Json::parse(db::get_conn().one("SELECT ai_grants FROM accounts WHERE id = ?", {signed_in})->text("ai_grants")),
            Json::parse(R"({"read": true, "draft": true, "organize": true, "send": false, "delete": false})"));
  db::get_conn().run("DELETE FROM accounts WHERE id = ?", {signed_in});

  auto res = req("PATCH", "/api/accounts/" + std::to_string(id) + "/ai-grants", R"({"send": true, "is_ai_mailbox": true})");
  // Of the grants, the request names send alone. Draft and organize come back false, while read is
  // true without being asked for.
  EXPECT_EQ(body_json(res), Json::parse(R"({"ok": true, "ai_grants": {"read": true, "draft": false, "organize": false,
                                               "send": true, "delete": false}})"));
  Json account = body_json(req("GET", "/api/accounts"))["accounts"][0];
  EXPECT_EQ(account["ai_grants"]["send"], true);
  EXPECT_EQ(account["is_ai_mailbox"], true);
}

// The second account gets one row in each dependent table and a file on disk, so the zero counts
// after its deletion prove something. The ids 1 and 2 follow from starting with an empty table.
TEST_F(AccountsApiTest, DeletingTheLastAccountStartsIdsAgain) {
  insert("a@x.test");
  long long id = insert("b@x.test");
  auto& c = db::get_conn();
  c.run("INSERT INTO emails(account_id, uid) VALUES(?, 1)", {id});
  c.run("INSERT INTO sync_state(account_id, folder, last_uid) VALUES(?, 'INBOX', 1)", {id});
  c.run("INSERT INTO folders(account_id, name) VALUES(?, 'INBOX')", {id});
  c.run("INSERT INTO jobs(kind, account_id) VALUES('x', ?)", {id});
  write_text(store::account_dir(id) / "attachments" / "1" / "0_a.txt", "x");

  EXPECT_EQ(req("DELETE", "/api/accounts/" + std::to_string(id)).status, 200);
  EXPECT_FALSE(security::has_secret("account_pwd:" + std::to_string(id)));
  EXPECT_FALSE(std::filesystem::exists(store::account_dir(id)));
  // The counts carry no account filter, which is enough because every row added above belongs to
  // the deleted account.
  for (const char* table : {"emails", "sync_state", "folders", "jobs"}) {
    EXPECT_EQ(c.scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(req("DELETE", "/api/accounts/1").status, 200);
  // Account 1 was the last one left, so the table is now empty and the next id must be 1 again,
  // not 3.
  EXPECT_EQ(insert("c@x.test"), 1);
}
