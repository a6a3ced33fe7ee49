// The external API of the real binary, used the way a script does: the curl
// examples of the README run as they are written (a POST without a body, as
// `curl -X POST` sends it, included) against mail on the test Dovecot, a
// folder sync whose login is refused, and afterwards no key text anywhere in
// the log file, the call log or the database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "integration/sync/sync_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// The shell block of the README's section for script writers.
std::string readme_examples() {
  std::ifstream in(std::string(VELMO_TEST_SOURCE_DIR) + "/README.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  size_t section = text.find("## External API for scripts");
  size_t start = text.find("```sh\n", section);
  size_t end = text.find("```\n", start + 6);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
  return text.substr(start + 6, end - start - 6);
}

// Runs `script` with bash, `input` on its stdin; its output.
std::string run_bash(const std::string& script, const std::string& input, const std::filesystem::path& home) {
  TempDir dir;
  write_text(dir.path() / "script.sh", "set -eu\n" + script);
  write_text(dir.path() / "stdin", input);
  std::string cmd = "HOME='" + home.string() + "' bash '" + (dir.path() / "script.sh").string() + "' < '" +
                    (dir.path() / "stdin").string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    int status = ::pclose(pipe);
    if (status != 0) out += "\n[exit status " + std::to_string(status) + "]";
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

class ExtApiOverHttp : public SyncServerTest {};

TEST_F(ExtApiOverHttp, ReadmeExamplesRunAsWrittenAndNoKeyIsWrittenAnywhere) {
  const std::string user = env().new_user("ext");
  const std::string token = unique_token();
  load(user, "INBOX", {make_message({.subject = "未读-" + token}), make_message({.subject = "已读-" + token})});
  ASSERT_EQ(add_account(user), 1);
  const long long refused = add_account(env().new_user("extbad"), "wrong-password");
  VelmoProcess velmo({.data_dir = data_dir(), .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
  ASSERT_GT(velmo.port(), 0);

  auto manage = [&](const std::string& method, const std::string& path, const Json& body) {
    auto res = velmo.send(method, path, body.dump());
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return parse_json(res.body).value_or(Json());
  };
  manage("POST", "/api/extkeys/enabled", {{"enabled", true}});
  const std::string key = manage("POST", "/api/extkeys", {{"name", "readme"}, {"scopes", {"read", "write", "agent"}}})
                              ["key"]["key"];
  ASSERT_EQ(key.size(), 38u);

  // The examples with this service's port; the key arrives on stdin as pasted.
  TempDir home;
  std::string script = replace_all(readme_examples(), "127.0.0.1:8720", "127.0.0.1:" + std::to_string(velmo.port()));
  ASSERT_NE(script.find("curl"), std::string::npos);
  const std::string out = run_bash(script, key + "\n", home.path());
  EXPECT_EQ(out.find("[exit status"), std::string::npos) << out;
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;              // the sync, waited for
  EXPECT_NE(out.find("未读-" + token), std::string::npos) << out;              // the unread list
  EXPECT_NE(out.find("\"subject\":\"周报\""), std::string::npos) << out;      // the draft
  EXPECT_NE(out.find("迁移</li>"), std::string::npos) << out;                 // its Markdown body
  EXPECT_NE(out.find("data: [DONE]"), std::string::npos) << out;              // the agent's stream, to its end
  EXPECT_EQ(out.find("\"ok\":false"), std::string::npos) << out;
  EXPECT_EQ(read_text(home.path() / ".velmo-api-key"), "X-Api-Key: " + key + "\n");
  EXPECT_EQ(std::filesystem::status(home.path() / ".velmo-api-key").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // A sync whose login is refused is an answer, not an HTTP error.
  const std::vector<std::pair<std::string, std::string>> with_key = {{"X-Api-Key", key}};
  auto sync = http_request(velmo.port(), "POST",
                           "/api/ext/v1/folders/sync?account_id=" + std::to_string(refused) + "&wait=true", "", with_key);
  ASSERT_EQ(sync.status, 200) << sync.body;
  Json result = parse_json(sync.body).value();
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["error"].is_string() && !result["error"].get<std::string>().empty()) << sync.body;

  // A key put where it does not belong: in the path, and as a wrong key.
  http_request(velmo.port(), "GET", "/api/ext/v1/" + key, "", with_key);
  http_request(velmo.port(), "GET", "/api/ext/v1/emails", "", {{"X-Api-Key", key + "x"}});
  auto calls = velmo.get("/api/extkeys/calls");
  ASSERT_EQ(calls.status, 200);
  EXPECT_EQ(calls.body.find(key.substr(6)), std::string::npos) << calls.body;
  EXPECT_NE(calls.body.find("/api/ext/v1/velmo_***"), std::string::npos) << calls.body;
  EXPECT_NE(calls.body.find("\"status\":401"), std::string::npos) << calls.body;

  velmo.terminate();
  const std::string log = read_text(data_dir() / "velmo.log") + velmo.output();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(key.substr(6)), std::string::npos);
  // The database holds the hash only.
  std::stringstream bytes;
  for (const char* file : {"velmo.db", "velmo.db-wal"}) {
    std::ifstream db(data_dir() / file, std::ios::binary);
    bytes << db.rdbuf();
  }
  EXPECT_EQ(bytes.str().find(key.substr(6)), std::string::npos);
}

}  // namespace
