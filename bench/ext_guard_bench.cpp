// What the external API's key guard costs: throughput and p50/p99 latency of
// an authenticated read route (GET /api/ext/v1/accounts with a key) beside the
// same handler on a row without the guard, through the real HTTP server and
// the whole service pipeline (call log included on both sides), with
// alternating rounds so that both see the same machine load.
//
// The guard's monotonic clock runs a little over a second per call here, so
// the 60-a-minute window never refuses and every answer is a real one.
//
//   ext_guard_bench [SECONDS_PER_ROUND] [ROUNDS] [CONNECTIONS]   (defaults 3, 4, 8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "extapi/keys.hpp"
#include "http/server.hpp"
#include "util/log.hpp"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

// Leaves the port at zero in the bind call so that the kernel picks an unused one, then reads the
// choice back with getsockname. The socket is closed again before the number is returned, so the
// port is not reserved, and main still checks the result of the server's own bind.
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

struct Round {
  double per_second = 0;
  std::vector<double> latencies_ms;
};

// Sends one request at a time over a single persistent connection, so N clients keep at most N
// requests in flight. Only this thread writes to `lat` while it runs; _round reads it after the
// join.
void _client(int port, const std::string& request, const std::atomic<bool>& stop, std::vector<double>& lat) {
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
    auto start = Clock::now();
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    for (;;) {
      auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        // An answer other than 200 ends the whole benchmark, so a quick refusal can never be
        // counted as a fast request.
        if (buffer.compare(0, 12, "HTTP/1.1 200") != 0) {
          std::fprintf(stderr, "unexpected answer: %s\n", buffer.substr(0, 200).c_str());
          std::exit(1);
        }
        auto pos = buffer.find("Content-Length: ");
        size_t length = pos == std::string::npos ? 0 : std::stoul(buffer.substr(pos + 16));
        // An answer is complete when the headers, the four bytes of the blank line and the body
        // are all there: with the header end at 150 and a length of 20, that takes 174 bytes.
        // Until then the loop goes back to recv.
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
    // The time runs from before the send to the last body byte. `stop` is tested only between
    // requests, so one already under way is finished and counted.
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::close(fd);
}

Round _round(int port, const std::string& request, double seconds, int connections) {
  std::atomic<bool> stop{false};
  // Sized in full before a thread starts, because each client holds a reference to its own element
  // and growing the outer vector would invalidate it. Separate elements also need no lock.
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back(_client, port, std::cref(request), std::cref(stop), std::ref(lat[static_cast<size_t>(i)]));
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : clients) c.join();
  Round r;
  for (auto& l : lat) r.latencies_ms.insert(r.latencies_ms.end(), l.begin(), l.end());
  // The elapsed time is read after the joins, so it also covers the requests that finished after
  // `stop` was set.
  r.per_second = static_cast<double>(r.latencies_ms.size()) / std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Takes a copy because it sorts. The index is p times the count, rounded down: for 8 samples p50
// is index 4 and p99 is index 7 (7.92 cut). The min keeps p = 1 inside the vector.
double _pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
  int connections = argc > 3 ? std::stoi(argv[3]) : 8;
  log::set_console(false);

  auto dir = std::filesystem::temp_directory_path() / ("ext-guard-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VELMO_DATA_DIR", dir.c_str(), 1);
  db::run_migrations();
  db::get_conn().run("INSERT INTO accounts(email, imap_server, color) VALUES('a@example.com', 'x', '#111111'), "
                     "('b@example.com', 'x', '#222222')");

  std::atomic<long long> ticks{0};
  const auto base = Clock::now();
  app::ServiceOptions options{{}, [] {}};
  // Each call takes its own tick, even from several threads. The reading 60 calls back is 60.06 s
  // old, just outside a one-minute window. `ticks` and `base` are captured by reference and so
  // must outlive the service.
  options.ext_clock.monotonic = [&] { return base + std::chrono::milliseconds(1001) * ticks.fetch_add(1); };
  app::Service service(std::move(options));
  extapi::set_enabled(true, std::nullopt);
  const std::string key = extapi::create_key("bench", {"read"}, std::nullopt)["key"];

  // The same handler on a row that asks for no key.
  http::Request probe;
  probe.method = "GET";
  probe.path = "/api/ext/v1/accounts";
  const http::RouteRow* row = service.router().find(probe);
  if (!row) return 1;
  // Copied out before the second row is registered, so nothing depends on `row` staying valid
  // while the router changes.
  http::Handler accounts = row->handler;
  http::RouteFlags open;
  open.surface = http::Surface::external;
  service.router().get("/api/ext/v1/accounts-unguarded", accounts, open);

  int port = _free_port();
  service.set_port(port);
  // The hooks hold the service by reference, so it is declared before the server and outlives it.
  http::Server server(http::ServerHooks{[&](const http::Request& r) { return service.admit(r); },
                                        [&](http::Request& r, http::Response& res) { service.handle(r, res); },
                                        [&](const http::Request& r, int s) { service.finished(r, s); }},
                      32);
  if (!server.bind("127.0.0.1", port)) return 1;
  // listen() gets its own thread, and the wait below matters because a client whose connect fails
  // returns silently and would leave a round without samples.
  std::thread listener([&] { server.listen(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string guarded = "GET /api/ext/v1/accounts HTTP/1.1\r\n" + host + "X-Api-Key: " + key + "\r\n\r\n";
  const std::string unguarded = "GET /api/ext/v1/accounts-unguarded HTTP/1.1\r\n" + host + "\r\n";
  _round(port, guarded, 0.5, connections);  // warm-up

  for (bool log_on : {true, false}) {
    extapi::set_enabled(true, log_on);
    // Latencies from all rounds are pooled before the percentiles are taken, since percentiles of
    // single rounds cannot be averaged into an overall one.
    std::vector<double> all_with, all_without;
    double sum_with = 0, sum_without = 0;
    for (int r = 0; r < rounds; ++r) {
      Round a = _round(port, unguarded, seconds, connections);
      Round b = _round(port, guarded, seconds, connections);
      std::printf("call log %s, round %d: without guard %.0f req/s, with guard %.0f req/s\n", log_on ? "on" : "off",
                  r + 1, a.per_second, b.per_second);
      sum_without += a.per_second;
      sum_with += b.per_second;
      all_without.insert(all_without.end(), a.latencies_ms.begin(), a.latencies_ms.end());
      all_with.insert(all_with.end(), b.latencies_ms.begin(), b.latencies_ms.end());
    }
    // Both sums cover the same number of rounds, so their ratio equals the ratio of the means:
    // 9,000 against 10,000 req/s prints 0.900.
    std::printf("call log %s, mean: without guard %.0f req/s (p50 %.2f ms, p99 %.2f ms), with guard %.0f req/s "
                "(p50 %.2f ms, p99 %.2f ms), ratio %.3f\n",
                log_on ? "on" : "off", sum_without / rounds, _pct(all_without, 0.5), _pct(all_without, 0.99),
                sum_with / rounds, _pct(all_with, 0.5), _pct(all_with, 0.99), sum_with / sum_without);
  }
  // The order matters: stop lets listen() return, the join then ends the thread, and the database
  // connections are closed before their directory is deleted.
  server.stop();
  listener.join();
  db::close_all_conns();
  std::filesystem::remove_all(dir);
  return 0;
}
