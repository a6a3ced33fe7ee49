// The stdio bridge to the assistant tool endpoint.
#include "cli/mcp_bridge.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "cli/launcher.hpp"
#include "security/access_token.hpp"
#include "util/config.hpp"
#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmo::cli {
namespace {

std::string _trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

// The key from VELMO_API_KEY_FILE or VELMO_API_KEY; empty when neither has one.
std::string _key() {
  if (const char* path = std::getenv("VELMO_API_KEY_FILE"); path && *path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      line = _trimmed(line);
      const std::string header = "X-Api-Key:";
      if (line.size() > header.size() && line.compare(0, header.size(), header) == 0) line = _trimmed(line.substr(header.size()));
      if (!line.empty()) return line;
    }
    return {};
  }
  const char* key = std::getenv("VELMO_API_KEY");
  return key ? _trimmed(key) : std::string();
}

// The port of a loopback address given with --url, or nothing: the key goes
// only to this machine, and only after the instance there proved itself.
std::optional<int> _loopback_port(std::string url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  url = url.substr(scheme.size());
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const char* host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    std::string_view prefix(host);
    if (url.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = url.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    int port = std::stoi(digits);
    return port > 0 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
  }
  return std::nullopt;
}

// Before the key leaves this process, whatever listens on the port must prove
// it is the user's own Velmo: it answers a fresh nonce with a MAC bound to the
// access token, which only the user's files hold. A stranger squatting the
// port (Velmo stopped, or restarting) gets no request at all. The token is
// read anew each time, since the service replaces it when it starts.
std::optional<std::string> _instance_refusal(int port) {
  std::filesystem::path dir;
  try {
    dir = config::data_dir();
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
  // A token another user could have written proves nothing.
  if (auto problem = config::data_dir_problem(dir)) return problem;
  const auto token_file = dir / security::ACCESS_TOKEN_FILE;
  auto token = fsutil::read_file(token_file);
  if (!token || text::trim(*token).empty()) {
    return "无法读取访问令牌文件 " + token_file.string() + "：请确认 Velmo 以当前用户运行过（VELMO_DATA_DIR 需与服务一致）";
  }
  auto probe = probe_existing(port, std::string(text::trim(*token)));
  if (probe) return std::nullopt;
  if (probe.kind == ProbeResult::impostor) {
    return "端口 " + std::to_string(port) + " 上的程序无法证明自己是你的 Velmo，已拒绝向它发送 API Key";
  }
  return "无法连接 Velmo（端口 " + std::to_string(port) + "）：服务未运行";
}

void _emit(const Json& message) {
  std::cout << dump_json(message) << '\n' << std::flush;
}

Json _error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

int mcp_bridge(int argc, char** argv) {
  int port = DEFAULT_PORT;
  bool usage = false;
  for (int i = 2; i < argc && !usage; ++i) {
    std::string arg = argv[i];
    std::optional<int> given;
    if (arg == "--port" && i + 1 < argc) {
      given = _loopback_port(std::string("http://127.0.0.1:") + argv[++i]);
    } else if (arg == "--url" && i + 1 < argc) {
      given = _loopback_port(argv[++i]);
    }
    if (given) {
      port = *given;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "用法：velmo mcp [--port N | --url http://127.0.0.1:N]\n"
                 "只连接本机的 Velmo；API Key 从 VELMO_API_KEY_FILE 指向的文件或 VELMO_API_KEY 环境变量读取（不接受命令行参数）。\n");
    return 2;
  }
  const std::string key = _key();
  if (key.empty()) {
    std::fprintf(stderr, "缺少 API Key：请设置 VELMO_API_KEY_FILE（推荐）或 VELMO_API_KEY\n");
    return 2;
  }
  httpclient::Options options;
  options.timeout = std::chrono::minutes(10);  // an agent run may take minutes
  options.headers = {"Authorization: Bearer " + key, "Accept: application/json, text/event-stream"};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = base + "/api/ext/v1/mcp";

  std::string line;
  while (std::getline(std::cin, line)) {
    line = _trimmed(line);
    if (line.empty()) continue;
    auto message = parse_json(line);
    Json id = message && message->is_object() && message->contains("id") ? (*message)["id"] : Json(nullptr);
    if (auto refusal = _instance_refusal(port)) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      if (!id.is_null()) _emit(_error(id, -32000, *refusal));
      continue;
    }
    httpclient::Result r = httpclient::post(url, line, "application/json", options);
    if (!r.ok) {
      if (!id.is_null()) _emit(_error(id, -32000, "无法连接 Velmo（" + base + "）：" + r.error));
      continue;
    }
    if (r.status == 202 || r.body.empty()) continue;
    auto answer = parse_json(r.body);
    if (answer && answer->is_object() && answer->contains("jsonrpc")) {
      _emit(*answer);
    } else if (!id.is_null()) {
      // A refusal of the external API (key, switch, limits) in its own envelope.
      std::string text = answer && answer->contains("error") && (*answer)["error"].is_object()
                             ? (*answer)["error"].value("message", r.body)
                             : r.body;
      _emit(_error(id, -32001, "HTTP " + std::to_string(r.status) + "：" + text));
    }
  }
  return 0;
}

}  // namespace velmo::cli
