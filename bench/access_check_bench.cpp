// What the access token check costs: requests per second on a trivial route
// through the real HTTP server, once with the full admission (loopback guard,
// token cookie, body type) and once with the loopback guard alone, in the same
// run and alternating rounds so that both see the same machine load.
//
//   access_check_bench [SECONDS_PER_ROUND] [ROUNDS] [CONNECTIONS]   (defaults 3, 4, 8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/local_guard.hpp"
#include "http/server.hpp"
#include "security/access_token.hpp"
#include "util/log.hpp"

using namespace velmo;

namespace {

struct Running {
  http::Server server;
  std::thread thread;
  int port = 0;
  Running(http::ServerHooks hooks, int p) : server(std::move(hooks), 32), port(p) {
    if (!server.bind("127.0.0.1", port)) throw std::runtime_error("bind");
    thread = std::thread([this] { server.listen(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Running() {
    server.stop();
    thread.join();
  }
};

int _free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One keep-alive connection sending the same GET until `stop`; counts answers.
void _client(int port, const std::string& request, const std::atomic<bool>& stop, std::atomic<long>& done) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  std::string buffer;
  char chunk[8192];
  while (!stop.load()) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // Answers are small and carry Content-Length; read until the body is complete.
    for (;;) {
      auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto pos = buffer.find("Content-Length: ");
        size_t length = pos == std::string::npos ? 0 : std::stoul(buffer.substr(pos + 16));
        if (buffer.size() >= end + 4 + length) {
          buffer.erase(0, end + 4 + length);
          break;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    done.fetch_add(1);
  }
  ::close(fd);
}

double _round(int port, const std::string& request, double seconds, int connections) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) clients.emplace_back(_client, port, std::cref(request), std::cref(stop), std::ref(done));
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : clients) c.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
  int connections = argc > 3 ? std::stoi(argv[3]) : 8;
  std::string token(64, '7');
  log::set_console(false);  // the access log line costs both sides the same; leave it out

  auto handle = [](http::Request&, http::Response& res) { res.set_json(Json{{"status", "ok"}}); };
  int with_port = _free_port();
  int without_port = _free_port();
  Running with_check(http::ServerHooks{[&](const http::Request& req) {
                                         auto refusal = app::local_source_guard(req, with_port);
                                         if (!refusal) refusal = app::access_check(req, token);
                                         if (!refusal) refusal = app::content_type_check(req);
                                         return refusal;
                                       },
                                       handle, nullptr},
                     with_port);
  Running without_check(http::ServerHooks{[&](const http::Request& req) { return app::local_source_guard(req, without_port); },
                                          handle, nullptr},
                        without_port);

  // What a browser tab sends: a few other cookies besides ours.
  auto request = [&](int port) {
    return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: application/json\r\nCookie: theme=dark; lang=zh-CN; velmo_token_" + std::to_string(port) + "=" +
           token + "\r\n\r\n";
  };
  std::string with_request = request(with_port);
  std::string without_request = request(without_port);
  _round(with_port, with_request, 0.5, connections);  // warm-up
  double sum_with = 0, sum_without = 0;
  for (int r = 0; r < rounds; ++r) {
    double a = _round(without_port, without_request, seconds, connections);
    double b = _round(with_port, with_request, seconds, connections);
    std::printf("round %d: without check %.0f req/s, with check %.0f req/s\n", r + 1, a, b);
    sum_without += a;
    sum_with += b;
  }
  std::printf("mean: without %.0f req/s, with %.0f req/s, ratio %.3f\n", sum_without / rounds, sum_with / rounds,
              sum_with / sum_without);
  return 0;
}
