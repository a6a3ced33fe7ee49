// The assistant tool endpoint of the real binary with a client written by
// others: the official MCP client SDK (tests/mcp/client.mjs) lists and calls
// the tools with a read-only and a full key over mail synced from the test
// Dovecot, is refused a tool beyond its scope, sends bad JSON-RPC and runs into
// the rate limit. A draft it made must then be the drafts API's draft. The
// stdio bridge relays with a key from a file, and sends no key to a listener
// that cannot prove it is the user's Velmo.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "integration/sync/sync_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

class McpOverHttp : public SyncServerTest {};

// Runs `velmo mcp` with the given environment prefix and input; its output.
std::string run_bridge(const std::string& env, const std::string& args, const std::filesystem::path& input) {
  std::string command = env + " '" + velmo_binary().string() + "' mcp " + args + " < '" + input.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while (pipe && (n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  if (pipe) ::pclose(pipe);
  return out;
}

TEST(McpBridge, SendsNoKeyToAListenerThatCannotProveItIsVelmo) {
  // Another user's program on the port while Velmo is down: it answers like
  // Velmo's health check and records every header it is sent.
  httplib::Server stranger;
  std::atomic<int> requests{0};
  std::atomic<bool> got_key{false};
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    for (const auto& [name, value] : req.headers) {
      if (value.find("velmo_") != std::string::npos) got_key = true;
    }
    res.set_content(R"({"status":"ok","proof":"00","jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  };
  stranger.Get(".*", record);
  stranger.Post(".*", record);
  int port = stranger.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { stranger.listen_after_bind(); });

  TempDir dir;
  write_text(dir.path() / "access-token", std::string(64, 'a') + "\n");
  write_text(dir.path() / "key", "X-Api-Key: velmo_" + std::string(32, 'k') + "\n");
  write_text(dir.path() / "in", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  const std::string env = "VELMO_DATA_DIR='" + dir.path().string() + "' VELMO_API_KEY_FILE='" + (dir.path() / "key").string() + "'";
  for (const std::string& args : {"--port " + std::to_string(port), "--url http://localhost:" + std::to_string(port) + "/"}) {
    std::string out = run_bridge(env, args, dir.path() / "in");
    EXPECT_NE(out.find("无法证明自己是你的 Velmo"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("id":1)"), std::string::npos) << out;  // the client still gets its answer
  }
  EXPECT_GT(requests.load(), 0);  // it was asked the challenge, nothing more
  EXPECT_FALSE(got_key);
  // Only loopback: a key is never offered to another host.
  std::string remote = run_bridge(env, "--url http://192.0.2.1:8720", dir.path() / "in");
  EXPECT_NE(remote.find("用法"), std::string::npos) << remote;
  stranger.stop();
  serving.join();
}

TEST_F(McpOverHttp, OfficialClientListsAndCallsToolsWithinItsKeys) {
  const std::filesystem::path client = std::filesystem::path(VELMO_TEST_SOURCE_DIR) / "tests" / "mcp";
  if (!std::filesystem::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk") ||
      std::system("node --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node or the MCP SDK is missing (cd tests/mcp && npm ci)";
  }
  const std::string user = env().new_user("mcp");
  const std::string subject = "MCP-" + unique_token();
  load(user, "INBOX", {make_message({.subject = subject, .body = "请确认周五的会议"})});
  ASSERT_EQ(add_account(user), 1);
  VelmoProcess velmo({.data_dir = data_dir(), .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
  ASSERT_GT(velmo.port(), 0);

  auto manage = [&](const std::string& path, const Json& body) {
    auto res = velmo.send("POST", path, body.dump());
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return parse_json(res.body).value_or(Json());
  };
  manage("/api/extkeys/enabled", {{"enabled", true}});
  auto key = [&](const Json& scopes) -> std::string { return manage("/api/extkeys", {{"scopes", scopes}})["key"]["key"]; };
  const std::string read_key = key({"read"}), full_key = key({"read", "write", "send", "agent"}), limit_key = key({"read"});
  auto synced = http_request(velmo.port(), "POST", "/api/ext/v1/folders/sync?account_id=1&wait=true", "",
                             {{"X-Api-Key", full_key}});
  ASSERT_EQ(synced.status, 200) << synced.body;
  ASSERT_EQ(parse_json(synced.body).value()["ok"], true) << synced.body;

  const std::string command = "cd '" + client.string() + "' && VELMO_MCP_URL='http://127.0.0.1:" +
                              std::to_string(velmo.port()) + "/api/ext/v1/mcp' VELMO_KEY_READ='" + read_key +
                              "' VELMO_KEY_FULL='" + full_key + "' VELMO_KEY_LIMIT='" + limit_key +
                              "' VELMO_SUBJECT='" + subject + "' node client.mjs 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ASSERT_EQ(::pclose(pipe), 0) << out;

  auto result = parse_json(out.substr(out.rfind('{')));
  ASSERT_TRUE(result && result->contains("draft_id")) << out;
  const std::string id = std::to_string((*result)["draft_id"].get<long long>());
  auto through_api = http_request(velmo.port(), "GET", "/api/ext/v1/drafts/" + id, "", {{"X-Api-Key", read_key}});
  ASSERT_EQ(through_api.status, 200) << through_api.body;
  Json draft = parse_json(through_api.body).value()["draft"];
  EXPECT_EQ(draft["mode"], "reply");
  EXPECT_EQ(draft["to_addrs"], "sender@example.com");
  EXPECT_NE(draft["body_html"].get<std::string>().find("<strong>谢谢</strong>"), std::string::npos);
  EXPECT_EQ(velmo.get("/api/user-drafts/" + id).status, 200);
}

// `velmo mcp` relays newline-delimited JSON-RPC between stdin/stdout and the
// running service, with the key from a file, and turns the external API's own
// refusals into JSON-RPC errors.
TEST_F(McpOverHttp, StdioBridgeRelaysWithTheKeyFromAFile) {
  VelmoProcess velmo({.data_dir = data_dir(), .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
  ASSERT_GT(velmo.port(), 0);
  velmo.send("POST", "/api/extkeys/enabled", Json{{"enabled", true}}.dump());
  auto created = velmo.send("POST", "/api/extkeys", Json{{"scopes", {"read"}}}.dump());
  const std::string key = parse_json(created.body).value()["key"]["key"];
  const std::filesystem::path key_file = data_dir() / "bridge-key";
  write_text(key_file, "X-Api-Key: " + key + "\n");
  const std::filesystem::path wrong_file = data_dir() / "wrong-key";
  write_text(wrong_file, "velmo_" + std::string(32, 'z') + "\n");

  auto bridge = [&](const std::filesystem::path& file, const std::string& input) {
    write_text(data_dir() / "bridge-in", input);
    std::string command = "VELMO_DATA_DIR='" + data_dir().string() + "' VELMO_API_KEY_FILE='" + file.string() + "' '" + velmo_binary().string() +
                          "' mcp --port " + std::to_string(velmo.port()) + " < '" + (data_dir() / "bridge-in").string() +
                          "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 4096> buf;
    size_t n;
    while (pipe && (n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0) << out;
    std::vector<Json> lines;
    size_t pos = 0;
    for (size_t end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
      auto parsed = parse_json(out.substr(pos, end - pos));
      EXPECT_TRUE(parsed) << out;
      if (parsed) lines.push_back(*parsed);
    }
    return lines;
  };
  auto lines = bridge(key_file,
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                      "\n");
  ASSERT_EQ(lines.size(), 2u);  // the notification has no answer
  EXPECT_EQ(lines[0]["result"]["serverInfo"]["name"], "velmo");
  EXPECT_EQ(lines[1]["id"], 2);
  EXPECT_GT(lines[1]["result"]["tools"].size(), 5u);

  auto refused = bridge(wrong_file, R"({"jsonrpc":"2.0","id":"x","method":"ping"})" "\n");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["id"], "x");
  EXPECT_EQ(refused[0]["error"]["message"], "HTTP 401：API Key 无效或已吊销");
  // The key is never on the command line.
  auto usage = ::system((velmo_binary().string() + " mcp --key " + key + " > /dev/null 2>&1").c_str());
  EXPECT_NE(usage, 0);
}

}  // namespace
