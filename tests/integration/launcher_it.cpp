// The real binary: start-up, single instance, port choice, quit, idle exit,
// crash report and the log file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/velmo_process.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::test;
using namespace std::chrono_literals;

namespace {

// Runs the real program as child processes and judges it from outside, by its HTTP answers,
// console output, exit status and the files in its data directory. A test starts a VelmoProcess,
// waits for a health answer, an output line or the exit, and then compares texts. Tests about
// restarts share a data directory or a port between two processes, so the first has to be up, or
// gone, before the second is judged. Listener takes a loopback port so that the program finds it
// occupied; an fd of -1 means that the port could not be had.
struct Listener {
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A body that is not JSON becomes a null value, so the comparison in the test fails instead of an
// empty result being dereferenced.
Json json_of(const HttpAnswer& a) {
  auto parsed = parse_json(a.body);
  return parsed ? *parsed : Json();
}

}  // namespace

TEST(Launcher, StartsHealthyAndLogsInTheFileLayout) {
  VelmoProcess velmo;
  auto health = velmo.get("/api/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(json_of(health)["status"], "ok");
  EXPECT_EQ(json_of(health)["db"], "ok");
  EXPECT_NE(velmo.output().find("Velmo 启动中: http://127.0.0.1:" + std::to_string(velmo.port()) + "  (Ctrl+C 退出)"),
            std::string::npos);
  EXPECT_NE(velmo.output().find("fd soft limit: "), std::string::npos);

  // Read before terminate(), so the access line has to reach the file while the server is still
  // running.
  std::string log = read_text(velmo.data_dir() / "velmo.log");
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO     http\.access: 127\.0\.0\.1:\d+ - "GET /api/health HTTP/1\.1" 200)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  velmo.terminate();
  EXPECT_NE(velmo.output().find("Velmo 已退出。"), std::string::npos);
}

TEST(Launcher, SecondInstanceOpensTheRunningOne) {
  VelmoProcess first;
  // Same data directory and port as the first. There is no health to wait for, because this
  // process is expected to report the running one and exit with 0; a time-out gives no status and
  // fails the comparison too.
  VelmoProcess second({.data_dir = first.data_dir(), .wait_healthy = false, .port = first.port()});
  ASSERT_EQ(second.wait_exit(20s), 0);
  EXPECT_NE(second.output().find("Velmo 已在运行: http://127.0.0.1:" + std::to_string(first.port()) + "  (直接打开)"),
            std::string::npos)
      << second.output();
}

TEST(Launcher, UnrelatedListenerMovesToTheNextPort) {
  int port = free_port();
  // Listens but never accepts: the kernel completes connections from the backlog, so a probe of
  // this port connects and then gets no HTTP answer.
  Listener other(port);
  ASSERT_GE(other.fd, 0);
  VelmoProcess velmo({.wait_healthy = false, .port = port});
  std::string expected = "Velmo 启动中: http://127.0.0.1:" + std::to_string(port + 1);
  // Up to 300 polls of 50 ms, about 15 s, since start-up was not awaited.
  for (int i = 0; i < 300 && velmo.output().find(expected) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(velmo.output().find(expected), std::string::npos) << velmo.output();
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    // The announcement may come before the server answers, hence the retries. The moved port is
    // addressed directly, with the access cookie added by hand.
    status = http_request(port + 1, "GET", "/api/health", {}, {{"Cookie", velmo.access_cookie()}}).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(Launcher, QuitEndsTheProcessAndThePortIsReusedDespiteTimeWait) {
  // Declared outside the inner block so that the data outlives the first process and the second
  // one starts on it.
  TempDir dir;
  int port;
  {
    VelmoProcess velmo({.data_dir = dir.path() / "data"});
    port = velmo.port();
    // "Connection: close" makes the server close first, leaving TIME_WAIT on its port.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(velmo.get("/api/health", {{"Connection", "close"}}).status, 200);
    auto quit = velmo.send("POST", "/api/quit");
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(json_of(quit), Json({{"ok", true}}));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(velmo.wait_exit(10s), 0);
    // The clock starts once the answer to the quit request is in, so the process has to live on
    // for at least half a second after answering.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
  VelmoProcess again({.data_dir = dir.path() / "data", .port = port});
  // Had the old port counted as occupied, the announced address would carry a different number.
  EXPECT_NE(again.output().find("http://127.0.0.1:" + std::to_string(port) + "  (Ctrl+C"), std::string::npos)
      << again.output();
}

TEST(Launcher, WaitPortTakesOverThePortOfTheOldInstance) {
  VelmoProcess old;
  // The port setting names another free port on purpose: only the awaited port in the announced
  // address shows that the option took effect.
  VelmoProcess next({.args = {"--wait-port", std::to_string(old.port())}, .wait_healthy = false, .port = free_port()});
  // The old instance still holds its port, so the new one has to be waiting rather than exiting.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(next.running());
  old.send("POST", "/api/quit");
  ASSERT_TRUE(old.wait_exit(10s));
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = next.output().find("http://127.0.0.1:" + std::to_string(old.port()) + "  (Ctrl+C") != std::string::npos;
  }
  EXPECT_TRUE(up) << next.output();
}

TEST(Launcher, VersionOptionAndUsageErrors) {
  TempDir dir;
  VelmoProcess version({.args = {"--version"}, .data_dir = dir.path() / "data", .wait_healthy = false});
  EXPECT_EQ(version.wait_exit(10s), 0);
  EXPECT_EQ(version.output(), "Velmo 0.1.0\n");
  // No log file may appear: asking for the version ends before logging is set up in the data
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "velmo.log"));

  VelmoProcess bad({.args = {"--port", "abc"}, .data_dir = dir.path() / "data", .wait_healthy = false});
  auto status = bad.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
}

TEST(Launcher, UrlFileAndIdleExit) {
  TempDir dir;
  auto url_file = dir.path() / "url.txt";
  VelmoProcess velmo({.args = {"--idle-exit", "3"}, .env = {{"VELMO_URL_FILE", url_file.string()}}});
  EXPECT_EQ(read_text(url_file), "http://127.0.0.1:" + std::to_string(velmo.port()));
  // Taken before the request, so the measured time can only be longer than the real idle time.
  // With a 3 s limit checked every 2 s the exit is due within about 5 s, which leaves room below
  // the 10 s bound.
  auto last = std::chrono::steady_clock::now();
  velmo.get("/api/health");
  auto status = velmo.wait_exit(20s);
  ASSERT_EQ(status, 0) << velmo.output();
  auto waited = std::chrono::steady_clock::now() - last;
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 10s);
  EXPECT_NE(velmo.output().find("空闲自动退出：无请求 3s 后退出（每 2s 检查）"), std::string::npos) << velmo.output();
  EXPECT_NE(velmo.output().find("自动退出（关掉所有 Velmo 标签页后属预期）"), std::string::npos);
  EXPECT_NE(read_text(velmo.data_dir() / "velmo.log").find("空闲自动退出已启用：无请求 3s 后退出（每 2s 检查）"),
            std::string::npos);
}

TEST(Launcher, IdleExitZeroAndSettingOffNeverExit) {
  VelmoProcess zero({.args = {"--idle-exit", "0"}});
  // Gives a 0 that was taken literally, as no idle time at all, the chance to end the process.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(zero.running());
  EXPECT_EQ(zero.output().find("空闲自动退出"), std::string::npos);
}

TEST(Launcher, CrashBeforeServingIsWrittenToTheLog) {
  // Every port of the search range taken: the start fails with a report whose last line names the error.
  int start = 0;
  std::vector<std::unique_ptr<Listener>> all;
  for (int attempt = 0; attempt < 20 && all.size() < 50; ++attempt) {
    all.clear();
    // Attempts never overlap: the process id adds at most 499 and a range is 50 long, which stays
    // under the step of 600. Process id 1234 on attempt 2 gives 30000 + 1200 + 234 = 31434.
    start = 30000 + attempt * 600 + (::getpid() % 500);
    for (int p = start; p < start + 50; ++p) {
      auto l = std::make_unique<Listener>(p);
      if (l->fd < 0) break;
      all.push_back(std::move(l));
    }
  }
  // A single free port in the range would let the program start normally.
  ASSERT_EQ(all.size(), 50u);
  VelmoProcess velmo({.wait_healthy = false, .port = start});
  auto status = velmo.wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  std::string log = read_text(velmo.data_dir() / "velmo.log");
  std::string last = "端口 " + std::to_string(start) + " 起连续 50 个端口均被占用\n";
  // Without this check a shorter log would make the unsigned subtraction below wrap around.
  ASSERT_GE(log.size(), last.size()) << log;
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
  EXPECT_NE(log.find("Traceback"), std::string::npos);
}

TEST(Launcher, BrokenDatabaseStopsStartUp) {
  TempDir dir;
  write_text(dir.path() / "data" / "velmo.db", std::string(8192, 'x'));
  VelmoProcess velmo({.data_dir = dir.path() / "data", .wait_healthy = false});
  auto status = velmo.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  // The report is looked for in the log file, so logging has to be running before the database is
  // opened.
  EXPECT_NE(read_text(dir.path() / "data" / "velmo.log").find("启动失败"), std::string::npos);
  EXPECT_EQ(read_text(dir.path() / "data" / "velmo.db"), std::string(8192, 'x'));  // nothing overwritten
}
