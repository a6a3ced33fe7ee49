// The stdio bridge to the assistant tool endpoint.
#include "cli/mcp_bridge.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/launcher.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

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

void _emit(const Json& message) {
  std::cout << dump_json(message) << '\n' << std::flush;
}

Json _error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

int mcp_bridge(int argc, char** argv) {
  std::string base = "http://127.0.0.1:" + std::to_string(DEFAULT_PORT);
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      base = "http://127.0.0.1:" + std::string(argv[++i]);
    } else if (arg == "--url" && i + 1 < argc) {
      base = argv[++i];
      while (!base.empty() && base.back() == '/') base.pop_back();
    } else {
      std::fprintf(stderr,
                   "用法：velmo mcp [--port N | --url http://127.0.0.1:N]\n"
                   "API Key 从 VELMO_API_KEY_FILE 指向的文件或 VELMO_API_KEY 环境变量读取（不接受命令行参数）。\n");
      return 2;
    }
  }
  const std::string key = _key();
  if (key.empty()) {
    std::fprintf(stderr, "缺少 API Key：请设置 VELMO_API_KEY_FILE（推荐）或 VELMO_API_KEY\n");
    return 2;
  }
  httpclient::Options options;
  options.timeout = std::chrono::minutes(10);  // an agent run may take minutes
  options.headers = {"Authorization: Bearer " + key, "Accept: application/json, text/event-stream"};
  const std::string url = base + "/api/ext/v1/mcp";

  std::string line;
  while (std::getline(std::cin, line)) {
    line = _trimmed(line);
    if (line.empty()) continue;
    auto message = parse_json(line);
    Json id = message && message->is_object() && message->contains("id") ? (*message)["id"] : Json(nullptr);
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
