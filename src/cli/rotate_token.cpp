// `velmo rotate-token`: a new access token. A running instance of this data
// directory is asked to rotate (it holds the token in memory and must drop its
// sessions); it is first made to prove itself, as the launcher does, so the
// token never goes to a stranger on the port. With none running, the file is
// rewritten and the next start makes a new one anyway.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/launcher.hpp"
#include "security/access_token.hpp"
#include "util/config.hpp"
#include "util/http_client.hpp"

namespace velmo::cli {

int rotate_token_command(int argc, char** argv) {
  int port = DEFAULT_PORT;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--port") && i + 1 < argc) {
      try {
        port = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        port = -1;
      }
    } else if (arg == "-h" || arg == "--help") {
      std::printf("用法: velmo rotate-token [--port N]\n更换访问令牌：正在运行的 Velmo 会断开所有已打开的页面与脚本会话。\n");
      return 0;
    } else {
      port = -1;
    }
    if (port <= 0 || port > 65535) {
      std::fprintf(stderr, "参数无效: %s（用法: velmo rotate-token [--port N]）\n", arg.c_str());
      return 2;
    }
  }
  ::umask(077);
  const auto data_dir = config::data_dir();
  if (auto token = security::read_access_token(data_dir)) {
    // The launcher moves to a later port when the usual one is taken.
    for (int p = port; p < port + PORT_SEARCH_COUNT && p <= 65535; ++p) {
      ProbeResult probe = probe_existing(p, *token);
      if (!probe) continue;
      httpclient::Options o;
      o.timeout = std::chrono::seconds(10);
      o.headers = {std::string("X-Velmo-Token: ") + *token};
      auto answer = httpclient::post(probe.url + "/api/access-token/rotate", "", "application/json", o);
      if (answer.ok && answer.status == 200) {
        std::printf("已更换访问令牌（%s 上运行的 Velmo 已断开所有旧会话；请从 velmo 命令或桌面图标重新打开页面）\n",
                    probe.url.c_str());
        return 0;
      }
      std::fprintf(stderr, "运行中的 Velmo（%s）未能更换访问令牌（HTTP %ld）\n", probe.url.c_str(), answer.status);
      return 1;
    }
  }
  try {
    security::create_access_token(data_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "无法写入访问令牌文件: %s\n", e.what());
    return 1;
  }
  std::printf("已更换访问令牌（没有正在运行的 Velmo；新令牌写入 %s）\n",
              (data_dir / security::ACCESS_TOKEN_FILE).string().c_str());
  return 0;
}

}  // namespace velmo::cli
