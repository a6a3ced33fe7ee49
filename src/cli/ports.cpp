// Port selection. A port holding only TIME_WAIT connections of an instance that
// just exited is taken with SO_REUSEADDR (as the server binds), so the page
// address does not drift from 8720 to 8721 across a restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/launcher.hpp"
#include "security/access_token.hpp"
#include "security/cipher.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace velmo::cli {
namespace {

sockaddr_in _loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// True when something accepts connections on the port (0.2 s time-out).
bool _is_listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = _loopback(port);
  bool live = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    live = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      live = err == 0;
    }
  }
  ::close(fd);
  return live;
}

bool _can_bind(int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (reuse) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in addr = _loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int find_free_port(int start) {
  for (int port = start; port < start + PORT_SEARCH_COUNT && port <= 65535; ++port) {
    if (_is_listening(port)) continue;
    if (_can_bind(port, false)) return port;
    if (_can_bind(port, true)) return port;
  }
  throw std::runtime_error(fmt::format("端口 {} 起连续 {} 个端口均被占用", start, PORT_SEARCH_COUNT));
}

int wait_for_port(int port, double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  std::string url = fmt::format("http://127.0.0.1:{}/api/health", port);
  httpclient::Options o;
  o.timeout = std::chrono::milliseconds(400);
  o.connect_timeout = std::chrono::milliseconds(400);
  // Phase one: the old process still answers.
  while (Clock::now() < deadline) {
    if (!httpclient::get(url, o).ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Phase two: the port can be bound.
  while (Clock::now() < deadline) {
    if (_can_bind(port, true)) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("等待端口 %d 释放超时（%llds），改用顺延端口\n", port, static_cast<long long>(timeout_seconds));
  std::fflush(stdout);
  return find_free_port(port);
}

ProbeResult probe_existing(int port, std::string_view token) {
  httpclient::Options o;
  o.timeout = std::chrono::milliseconds(1000);
  o.connect_timeout = std::chrono::milliseconds(1000);
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  std::string nonce;
  for (unsigned char c : security::random_bytes(16)) nonce += fmt::format("{:02x}", c);
  auto answer = httpclient::get(base + "/api/instance?nonce=" + nonce, o);
  if (!token.empty() && answer.ok && answer.status == 200) {
    auto body = parse_json(answer.body);
    if (body && body->is_object() && body->contains("proof") && (*body)["proof"].is_string() &&
        security::same_secret((*body)["proof"].get<std::string>(), security::instance_proof(token, nonce, port))) {
      return {ProbeResult::velmo, base};
    }
  }
  // No proof. Something that still claims to be a healthy Velmo is an impostor
  // (or an instance of another user); either way it gets no ticket.
  auto health = httpclient::get(base + "/api/health", o);
  if (!health.ok || health.status != 200) return {};
  auto body = parse_json(health.body);
  if (!body || !body->is_object()) return {};
  auto it = body->find("status");
  if (it == body->end() || !it->is_string() || it->get<std::string>() != "ok") return {};
  return {ProbeResult::impostor, base};
}

}  // namespace velmo::cli
