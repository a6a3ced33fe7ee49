// The request pipeline in process: front-end serving, cache headers, 404/405
// rules and the system routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "http/frontend_files.hpp"
#include "security/access_token.hpp"
#include "db/connection.hpp"
#include "mailbox/imap_batch.hpp"
#include "sync/sync_hooks.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

// Runs the service against a small front end written to its own temporary directory, apart from
// the data directory. Tests call make() themselves, so each can choose whether there is a front
// end and alter the files before or after the service exists.
class ServiceTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    dist_ = std::make_unique<TempDir>();
    write_text(dist_->path() / "index.html", "<!doctype html><title>Velmo</title>");
    write_text(dist_->path() / "assets" / "app.123.js", "console.log(1)");
    write_text(dist_->path() / "build-id.json", R"({"id": "abc"})");
    write_text(dist_->path() / "docs" / "index.html", "docs");
    write_text(dist_->path().parent_path() / (dist_->path().filename().string() + "-secret.txt"), "secret");
  }
  std::unique_ptr<app::Service> make(bool with_dist = true) {
    // An empty path stands for "no front end"; the second option is a callback that does nothing
    // here, so no test can end the process through it.
    auto s = std::make_unique<app::Service>(app::ServiceOptions{with_dist ? dist_->path() : std::filesystem::path(),
                                                                [] {}});
    s->set_port(8720);
    // The tables must exist before the first request, and before a test inserts rows through
    // db::get_conn().
    migrate();
    return s;
  }
  std::unique_ptr<TempDir> dist_;
};

TEST_F(ServiceTest, FrontEndFilesAndFallback) {
  auto s = make();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;        // prefix of the body
    const char* cache;       // Cache-Control, "" for none
  } cases[] = {
      {"GET", "/settings/accounts", 200, "<!doctype html>", "no-cache"},
      {"GET", "/", 200, "<!doctype html>", "no-cache"},
      {"GET", "/assets/app.123.js", 200, "console.log", "public, max-age=31536000, immutable"},
      {"GET", "/assets/missing.js", 200, "<!doctype html>", "no-cache"},
      {"GET", "/docs/", 200, "docs", "no-cache"},
      // API paths never fall through to the page: unknown ones answer 404, a
      // known path with another method 405, both as JSON.
      {"GET", "/api/quit", 405, R"({"detail":"Method Not Allowed"})", ""},  // POST-only route
      {"GET", "/api/nothing/here", 404, R"({"detail":"Not Found"})", ""},
      {"HEAD", "/api/nonexistent", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/api", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/apiary", 200, "<!doctype html>", "no-cache"},
      {"HEAD", "/x", 200, "<!doctype html>", "no-cache"},
      {"POST", "/api/nothing", 404, R"({"detail":"Not Found"})", ""},
      {"DELETE", "/", 405, R"({"detail":"Method Not Allowed"})", ""},
      {"PUT", "/api/health", 405, R"({"detail":"Method Not Allowed"})", ""},
      {"GET", "/../secret.txt", 200, "<!doctype html>", "no-cache"},
      {"GET", "/assets/../../x", 200, "<!doctype html>", "no-cache"},
  };
  for (const auto& c : cases) {
    auto res = call(*s, {.method = c.method, .path = c.path});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    // rfind with position 0 matches only at the start, so this is a prefix test. The HEAD rows
    // expect a body as well, since in process the response is seen before anything would strip it.
    EXPECT_EQ(res.body.rfind(c.body, 0), 0u) << c.method << " " << c.path << ": " << res.body;
    EXPECT_EQ(res.header("cache-control").value_or(""), c.cache) << c.path;
  }
  EXPECT_EQ(body_json(get(*s, "/api/meta"))["frontend_build"], "abc");
  // A NUL byte never reaches the file system (it could cut the name short).
  auto res = call(*s, {.path = std::string("/assets/app.123.js\0.html", 24)});
  // The path is 18 characters up to ".js", a NUL and five more, 24 in all. Cut at the NUL it would
  // name an existing script and answer "console.log"; the page shows that it was not.
  EXPECT_EQ(res.body.rfind("<!doctype html>", 0), 0u);
}

// The executable's own copy of the front end (built into it from
// frontend/dist) is served byte for byte with the same headers as files from a
// directory, so a copied or updated binary needs nothing beside it.
TEST_F(ServiceTest, TheExecutableCarriesItsFrontEnd) {
  const http::FrontendFiles own = http::FrontendFiles::embedded();
  if (own.empty()) GTEST_SKIP() << "built before the front end was";
  auto s = std::make_unique<app::Service>(app::ServiceOptions{own, [] {}});
  s->set_port(8720);
  migrate();
  // Counts the scripts seen, so that the header checks inside the loop cannot pass merely because
  // no file matched.
  int assets = 0;
  for (const auto& f : http::embedded_frontend_files()) {
    auto res = get(*s, "/" + std::string(f.name()));
    EXPECT_EQ(res.status, 200) << f.name();
    EXPECT_EQ(res.body, f.bytes()) << f.name();
    if (f.name().starts_with("assets/") && f.name().ends_with(".js")) {
      ++assets;
      EXPECT_EQ(res.content_type, "text/javascript; charset=utf-8");
      EXPECT_EQ(res.header("cache-control").value_or(""), "public, max-age=31536000, immutable");
    }
  }
  EXPECT_GT(assets, 0);
  auto index = get(*s, "/settings/accounts");
  EXPECT_EQ(index.body, *own.read("index.html"));
  // The answer has to be the page itself, whether the path is resolved to index.html or falls back
  // to it.
  EXPECT_EQ(get(*s, "/assets/../index.html").body, index.body);
  // A name that climbs out of the embedded tree yields nothing, just as one that is not in it.
  EXPECT_FALSE(own.read("../CMakeLists.txt"));
  EXPECT_TRUE(own.is_directory("assets"));
  EXPECT_FALSE(body_json(get(*s, "/api/meta"))["frontend_build"].is_null());
}

TEST_F(ServiceTest, WithoutFrontEnd) {
  auto s = make(false);
  auto res = get(*s, "/settings");
  // With a front end this path would fall back to the page; with none there is nothing to fall
  // back to, and it answers like an unknown address.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(body_json(res), Json({{"detail", "Not Found"}}));
  EXPECT_EQ(send(*s, "POST", "/api/nothing", "").status, 404);
  res = get(*s, "/");
  EXPECT_EQ(res.status, 404);
  // Only the root says that the front end has not been built, as that is where a user would look
  // first.
  EXPECT_EQ(body_json(res)["detail"], "前端未构建");
  EXPECT_TRUE(body_json(get(*s, "/api/meta"))["frontend_build"].is_null());
}

TEST_F(ServiceTest, FrontendBuildIdVariants) {
  auto s = make();
  struct Case {
    const char* content;  // nullptr: no file
    Json expected;
  } cases[] = {
      {R"({"id": "b1"})", "b1"}, {R"({"id": ""})", nullptr}, {R"({})", nullptr},
      {"not json", nullptr},     {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The file is removed before each case, so the case without content really runs with no file
    // instead of the one left by the case before.
    std::filesystem::remove(dist_->path() / "build-id.json");
    if (c.content) write_text(dist_->path() / "build-id.json", c.content);
    // The service stays the same while the file changes, so the id must be read afresh for each
    // request. An empty id, a missing one, text that is not JSON and no file all come out as null
    // and not as an error.
    EXPECT_EQ(body_json(get(*s, "/api/meta"))["frontend_build"], c.expected) << (c.content ? c.content : "none");
  }
  auto cats = body_json(get(*s, "/api/meta"))["categories"];
  // An assertion that stops the test, because the lines below index into the array.
  ASSERT_EQ(cats.size(), 6u);
  EXPECT_EQ(cats[0], Json({{"key", "work"}, {"label", "工作"}, {"color", "#6366f1"},
                           {"badge_cls", "bg-indigo-100 text-indigo-700"}}));
  EXPECT_EQ(cats[4]["key"], "promo");
}

TEST_F(ServiceTest, HealthAndPaths) {
  auto s = make();
  auto health = body_json(get(*s, "/api/health"));
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["db"], "ok");
  EXPECT_EQ(health["version"], "0.1.0");

  auto paths = body_json(get(*s, "/api/system/paths"));
  EXPECT_EQ(paths["data_dir"], data_dir().string());
  EXPECT_EQ(paths["data_dir_overridden"], true);
  EXPECT_TRUE(std::filesystem::exists(paths["install_dir"].get<std::string>()));

  ::setenv("VELMO_DATA_DIR", "", 1);
  ::setenv("XDG_DATA_HOME", (data_dir() / "xdg").c_str(), 1);
  // An empty VELMO_DATA_DIR counts as not set: the directory then comes from XDG_DATA_HOME with
  // "Velmo" appended, and is no longer reported as overridden. Both variables are read at request
  // time, with the service already running.
  paths = body_json(get(*s, "/api/system/paths"));
  EXPECT_EQ(paths["data_dir_overridden"], false);
  EXPECT_EQ(paths["data_dir"], (data_dir() / "xdg" / "Velmo").string());
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ServiceTest, HealthReportsUnusableDatabase) {
  auto s = make();
  // make() has already opened a connection to the working database. It is closed so that the
  // health check has to open one under the directory set below.
  db::close_all_conns();
  auto other = std::make_unique<TempDir>();
  std::filesystem::create_directories(other->path() / "velmo.db");  // a directory cannot be opened as a database
  ::setenv("VELMO_DATA_DIR", other->path().c_str(), 1);
  auto res = get(*s, "/api/health");
  // A broken database changes only the db field. The answer stays 200 with status "ok", since the
  // process itself is up and able to reply.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body_json(res)["status"], "ok");
  EXPECT_EQ(body_json(res)["db"], "error");
  // Closed while the temporary directory still exists; it is removed when the test returns.
  db::close_all_conns();
}

TEST_F(ServiceTest, GuardRunsBeforeRoutes) {
  auto s = make();
  // The token goes along by default, so the 403 can only come from the foreign Host.
  auto res = call(*s, {.path = "/api/health", .headers = {{"host", "evil.example"}}});
  EXPECT_EQ(res.status, 403);
  // The external API is let through without the service's token. The path is no particular route,
  // so the test only rules out the guard's 403 and the token check's 401 and leaves the actual
  // status open.
  res = call(*s, {.path = "/api/ext/v1/whatever", .headers = {{"host", "127.0.0.1:8720"}}, .with_token = false});
  EXPECT_NE(res.status, 403);
  EXPECT_NE(res.status, 401);
}

TEST_F(ServiceTest, EveryRouteWantsTheTokenAndAnswersCarryHardeningHeaders) {
  auto s = make();
  // Without a credential: 401 before any route runs, whatever the method; the
  // front end's files alone are served (a navigation carries no header).
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    for (const char* path : {"/api/health", "/api/accounts", "/api/quit", "/api/settings", "/", "/settings/x"}) {
      auto res = call(*s, {.method = method, .path = path, .with_token = false});
      // The second character tells the two kinds of path apart: 'a' for "/api/...", 's' for
      // "/settings/x", and the terminating NUL for "/". Only a GET of the last two is served
      // without a credential.
      bool shell = std::string(method) == "GET" && path[1] != 'a';
      EXPECT_EQ(res.status, shell ? 200 : 401) << method << " " << path;
      // The header is expected on refusals as well as on served pages, so it cannot be left to the
      // individual routes.
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
  auto api = call(*s, {.path = "/api/health"});
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(api.header("Cross-Origin-Resource-Policy"), "same-origin");
  auto page = call(*s, {.path = "/settings/accounts"});
  EXPECT_EQ(page.status, 200);
  // Framing is refused twice, here and by frame-ancestors below, because older browsers know only
  // this header.
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  ASSERT_TRUE(page.header("Content-Security-Policy"));
  EXPECT_NE(page.header("Content-Security-Policy")->find("frame-ancestors 'none'"), std::string::npos);
  // The semicolon is part of the search: it shows that 'self' is the whole list and that nothing
  // such as 'unsafe-inline' follows it.
  EXPECT_NE(page.header("Content-Security-Policy")->find("script-src 'self';"), std::string::npos);
}

TEST_F(ServiceTest, LaunchTicketGivesTheTabASessionOnce) {
  auto s = make();
  // Posts the ticket as the launcher's local page does, as a form with the opaque origin "null"
  // and without a token. The 7 in the content length is the length of "ticket=".
  auto launch = [&](const std::string& ticket) {
    return call(*s, {.method = "POST", .path = "/api/launch", .body = "ticket=" + ticket,
                     .headers = {{"host", "127.0.0.1:8720"}, {"origin", "null"},
                                 {"content-type", "application/x-www-form-urlencoded"},
                                 {"content-length", std::to_string(7 + ticket.size())}},
                     .with_token = false});
  };
  std::string ticket = security::make_launch_ticket(s->access_token());
  // A ticket in an address redeems nothing: it was readable in a command line.
  EXPECT_EQ(call(*s, {.path = "/api/launch", .query = {{"ticket", ticket}}, .with_token = false}).status, 401);
  auto first = launch(ticket);
  ASSERT_EQ(first.status, 200) << first.body;
  // The session travels only in the page's body. A cookie would be sent by the browser to every
  // port on this host, and the response must not be stored either.
  EXPECT_FALSE(first.header("Set-Cookie"));
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  // The page keeps the secret in the tab and moves on; its one script runs by nonce.
  const std::string store = "sessionStorage.setItem(\"velmo-session\", \"";
  // The secret is cut out of the script: it starts right after the opening quote that ends the
  // search text and runs to the next quote.
  auto secret_at = first.body.find(store);
  ASSERT_NE(secret_at, std::string::npos) << first.body;
  std::string rest = first.body.substr(secret_at + store.size());
  std::string secret = rest.substr(0, rest.find('"'));
  EXPECT_NE(first.body.find("location.replace(\"/\")"), std::string::npos);
  ASSERT_TRUE(first.header("Content-Security-Policy"));
  EXPECT_NE(first.header("Content-Security-Policy")->find("script-src 'nonce-"), std::string::npos);
  // The lambda captures secret by reference, so the same helper tests the first session, its end,
  // and the new session once secret is assigned again below.
  auto with_session = [&](const std::string& path) {
    return call(*s, {.path = path, .headers = {{"host", "127.0.0.1:8720"}, {"x-velmo-session", secret}},
                     .with_token = false});
  };
  EXPECT_EQ(with_session("/api/health").status, 200);
  // Used up: a copy of the page opens nothing.
  EXPECT_EQ(launch(ticket).status, 401);
  // Forged or from another installation's token, malformed, expired.
  EXPECT_EQ(launch(security::make_launch_ticket(std::string(64, '0'))).status, 401);
  EXPECT_EQ(launch("1.2.3").status, 401);
  // A negative lifetime puts the expiry in the past, so the test need not wait for a ticket to run
  // out.
  EXPECT_EQ(launch(security::make_launch_ticket(s->access_token(), std::chrono::seconds(-5))).status, 401);

  // A new token ends the session and the old token; the caller gets a new session.
  std::string old_token = s->access_token();
  auto rotated = call(*s, {.method = "POST", .path = "/api/access-token/rotate",
                           .headers = {{"host", "127.0.0.1:8720"}, {"x-velmo-session", secret}}, .with_token = false});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_NE(s->access_token(), old_token);
  // The session secret is derived from the access token, so replacing the token ends it without a
  // list of sessions to clear.
  EXPECT_EQ(with_session("/api/health").status, 401);
  EXPECT_EQ(call(*s, {.path = "/api/health", .headers = {{"host", "127.0.0.1:8720"}, {"cookie", "velmo_token=" + old_token}},
                      .with_token = false}).status, 401);
  secret = body_json(rotated)["session"];
  EXPECT_EQ(with_session("/api/health").status, 200);
}

// The service hands new INBOX mail to the pipeline and the user's clean-ups to
// the rule proposals. (Archive moves are held, so no mail server is needed.)
TEST_F(ServiceTest, NewMailAndCleanUpsReachTheirListeners) {
  auto service = make();
  auto& c = db::get_conn();
  // The first row in an empty table gets id 1, which the emails below and the hook calls use as
  // the account id.
  c.run("INSERT INTO accounts(email, imap_server) VALUES('me@example.com', 'localhost')");
  c.run("INSERT INTO settings(key, value) VALUES('archive_migrate_done', '0')");
  c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('spam@bad.example', 'blacklist')");
  std::vector<long long> ids;
  for (int uid = 1; uid <= 3; ++uid) {
    c.run("INSERT INTO emails(account_id, uid, subject, sender_email) VALUES(1, ?, 'x', 'Spam@Bad.example')", {uid});
    ids.push_back(c.last_insert_id());
  }

  // Only the first of the three mails is announced as new, which is why the notification below
  // speaks of one mail.
  sync::new_mail_hooks().run(sync::NewMail{1, "me@example.com", {ids[0]}});
  EXPECT_EQ(c.scalar("SELECT archived_local FROM emails WHERE id = ?", {ids[0]}), 1);
  EXPECT_TRUE(c.one("SELECT 1 FROM notifications WHERE title = '黑名单过滤：1 封邮件已自动归档'"));

  mailbox::BatchDone done{"trash", {}};
  // All three mails go into one batch from one sender, including the one archived above.
  for (long long id : ids) done.messages.push_back({id, 1, "Spam@Bad.example"});
  mailbox::batch_done_hooks().run(done);
  // One observation is recorded for each message, not one for the batch or the sender: three
  // messages give 3.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM rule_observations"), 3);
}
