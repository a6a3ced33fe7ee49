// Who gets in, over real sockets and processes: another local account gets 401
// and cannot read the token, nor find a ticket in any command line during a
// launch; the launcher's page hands the browser a session once; the token
// changes at every start and on demand; a stranger answering on the port is
// not taken for Velmo, files stay private under a permissive umask, requests
// without a body length are answered at once, and shutdown with a sync stuck
// in a read ends cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstring>
#include <regex>
#include <thread>

#include "support/tcp_relay.hpp"
#include "support/testenv.hpp"
#include "support/velmo_process.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

using namespace velmo;
using namespace velmo::test;
using namespace std::chrono_literals;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000;  // missing
  return st.st_mode & 0777;
}

// A keep-alive connection that sends raw bytes and reads whole answers.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The status line and headers of the next answer plus its Content-Length body;
  // empty when nothing complete arrives within `limit` (a hang).
  std::string answer(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buffer_.substr(0, end);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto pos = lower.find("content-length:"); pos != std::string::npos) {
          length = std::stoul(head.substr(pos + 15));
        }
        if (buffer_.size() >= end + 4 + length) {
          std::string out = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return out;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string request(const std::string& method, const std::string& path, int port, const std::string& cookie,
                    const std::string& extra = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
         "\r\n" + extra + "\r\n";
}

// A stand-in for xdg-open in `bin`: records what it was given in `opened` and
// the signals it inherited in `opened`.sig, and stays a moment, so that a
// watcher of the process list sees its command line.
std::string fake_opener(const std::filesystem::path& bin, const std::filesystem::path& opened) {
  write_text(bin / "xdg-open",
             "#!/bin/sh\ngrep -E '^Sig(Ign|Blk):' /proc/self/status > '" + opened.string() + ".sig'\n"
             "printf '%s' \"$1\" > '" + opened.string() + ".tmp' && mv '" + opened.string() + ".tmp' '" +
                 opened.string() + "'\nsleep 2\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  return bin.string() + ":" + std::getenv("PATH");
}

std::string wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 300 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(50ms);
  return read_text(file);
}

// What the launch page posts: its form's ticket.
std::string ticket_in(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex(R"re(name="ticket" value="([^"]+)")re"))) return {};
  return m[1];
}

HttpAnswer post_ticket(VelmoProcess& velmo, const std::string& ticket) {
  return http_request(velmo.port(), "POST", "/api/launch", "ticket=" + ticket, {{"Origin", "null"}},
                      "application/x-www-form-urlencoded");
}

std::string session_in(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex(R"re(sessionStorage\.setItem\("velmo-session", "([^"]+)"\))re"))) return {};
  return m[1];
}

}  // namespace

TEST(Access, AnotherLocalUserGetsNothing) {
  VelmoProcess velmo;
  std::string base = "http://127.0.0.1:" + std::to_string(velmo.port());
  // Which account reads what: the data directory is the user's alone.
  EXPECT_EQ(mode_of(velmo.data_dir()), 0700u);
  EXPECT_FALSE(process::run_capture({"runuser", "-u", "nobody", "--", "cat", (velmo.data_dir() / "access-token").string()}, 10s));

  struct Route {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/api/health"},       {"GET", "/api/accounts"},          {"GET", "/api/emails"},
      {"GET", "/api/settings"},     {"PUT", "/api/settings"},          {"GET", "/api/system/paths"},
      {"GET", "/api/ai/profiles"},  {"POST", "/api/accounts"},         {"DELETE", "/api/accounts/1"},
      {"GET", "/api/notifications"}, {"POST", "/api/notifications/clear-read"}, {"GET", "/api/meta"},
      {"POST", "/"},                {"POST", "/api/access-token/rotate"}, {"POST", "/api/quit"},
  };
  for (const auto& r : routes) {
    std::vector<std::string> argv = {"runuser", "-u", "nobody", "--", "curl", "-s", "-o", "/dev/null", "-w",
                                     "%{http_code}", "-X", r.method, "-b", "velmo_token=guess"};
    if (std::string(r.method) != "GET") {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "{}"});
    }
    argv.push_back(base + r.path);
    auto out = process::run_capture(argv, 20s);
    ASSERT_TRUE(out) << r.method << " " << r.path;
    EXPECT_EQ(*out, "401") << r.method << " " << r.path;
  }
  EXPECT_TRUE(velmo.running());  // the quit did not get through
  EXPECT_EQ(velmo.get("/api/health").status, 200);  // the user's own script does
}

TEST(Access, LaunchPageGivesTheBrowserASessionOnceAndTheOpenerCleanSignals) {
  TempDir bin;
  auto opened = bin.path() / "opened.txt";
  std::string path_env = fake_opener(bin.path(), opened);
  VelmoProcess velmo({.env = {{"PATH", path_env}}, .browser = true});
  std::string url = wait_for_file(opened);
  // The browser is handed a file, owner-only, that posts the ticket.
  auto page_file = velmo.data_dir() / "velmo-launch.html";
  ASSERT_EQ(url, "file://" + page_file.string());
  EXPECT_EQ(mode_of(page_file), 0600u);
  std::string page = read_text(page_file);
  EXPECT_NE(page.find("<form method=\"post\" action=\"http://127.0.0.1:" + std::to_string(velmo.port()) + "/api/launch\""),
            std::string::npos)
      << page;
  std::string ticket = ticket_in(page);
  ASSERT_FALSE(ticket.empty()) << page;
  // The standard signals 1-31 (SIGPIPE among them) are neither ignored nor
  // blocked. glibc's own signals 32 and 33 are its business: its spawn leaves
  // them ignored and every glibc program sets them up again.
  std::string signals = read_text(opened.string() + ".sig");
  for (const char* field : {"SigIgn:", "SigBlk:"}) {
    auto pos = signals.find(field);
    ASSERT_NE(pos, std::string::npos) << signals;
    unsigned long long set = std::stoull(signals.substr(pos + std::strlen(field)), nullptr, 16);
    EXPECT_EQ(set & 0x7fffffffULL, 0u) << field << " " << signals;
  }

  EXPECT_EQ(velmo.output().find(ticket), std::string::npos);  // not on the console
  // In an address the ticket is worth nothing, and is not used up by it.
  EXPECT_EQ(velmo.get("/api/launch?ticket=" + ticket, {{"Cookie", "none=1"}}).status, 401);
  auto first = post_ticket(velmo, ticket);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Set-Cookie"), "");  // nothing a browser would send by itself
  std::string session = session_in(first.body);
  ASSERT_FALSE(session.empty()) << first.body;
  EXPECT_EQ(velmo.get("/api/health", {{"Cookie", "none=1"}, {"X-Velmo-Session", session}}).status, 200);
  EXPECT_EQ(velmo.get("/api/health", {{"Cookie", "none=1"}}).status, 401);
  EXPECT_EQ(post_ticket(velmo, ticket).status, 401);  // used up
  // Nor is it in the access log.
  EXPECT_EQ(read_text(velmo.data_dir() / "velmo.log").find(ticket), std::string::npos);

  // A second start opens the running one, again through a fresh page.
  std::filesystem::remove(opened);
  VelmoProcess second({.data_dir = velmo.data_dir(), .env = {{"PATH", path_env}}, .wait_healthy = false,
                       .port = velmo.port(), .browser = true});
  ASSERT_EQ(second.wait_exit(20s), 0) << second.output();
  EXPECT_EQ(wait_for_file(opened), url);
  std::string again = ticket_in(read_text(page_file));
  EXPECT_NE(again, ticket);
  EXPECT_EQ(post_ticket(velmo, again).status, 200);
}

// Another account watching every command line while Velmo starts and opens
// the browser finds nothing it could redeem, and cannot read the page that
// holds the ticket.
TEST(Access, AnotherUserWatchingCommandLinesFindsNoTicket) {
  TempDir bin;
  auto opened = bin.path() / "opened.txt";
  std::string path_env = fake_opener(bin.path(), opened);
  std::optional<std::string> seen;
  std::thread watcher([&] {
    seen = process::run_capture(
        {"runuser", "-u", "nobody", "--", "sh", "-c",
         "end=$(($(date +%s) + 9)); while [ $(date +%s) -lt $end ]; do "
         "grep -a -h . /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' '; done | awk '!seen[$0]++'"},
        40s);
  });
  std::this_thread::sleep_for(500ms);
  VelmoProcess velmo({.env = {{"PATH", path_env}}, .browser = true});
  std::string url = wait_for_file(opened);
  watcher.join();
  ASSERT_TRUE(seen);
  // Whatever the watcher caught of the opener's short life, it got no ticket.
  std::regex ticket(R"([0-9]{9,12}\.[0-9a-f]{32}\.[0-9a-f]{64})");
  EXPECT_FALSE(std::regex_search(*seen, ticket)) << *seen;
  EXPECT_EQ(seen->find("/api/launch"), std::string::npos);
  std::string token = read_text(velmo.data_dir() / "access-token");
  token.pop_back();
  EXPECT_EQ(seen->find(token), std::string::npos);
  EXPECT_FALSE(process::run_capture(
      {"runuser", "-u", "nobody", "--", "cat", (velmo.data_dir() / "velmo-launch.html").string()}, 10s));
  // The ticket is still the user's to redeem.
  EXPECT_EQ(post_ticket(velmo, ticket_in(read_text(velmo.data_dir() / "velmo-launch.html"))).status, 200);
}

// A new token at every start and on demand: what the old one opened (a
// script's copy, a tab's session) is refused, and the file stays owner-only.
TEST(Access, TokenChangesAtEveryStartAndOnDemand) {
  TempDir dir;
  auto data = dir.path() / "data";
  auto token_of = [&] {
    std::string t = read_text(data / "access-token");
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  auto health = [](VelmoProcess& v, const std::string& token) {
    return v.get("/api/health", {{"Cookie", "velmo_token=" + token}}).status;
  };
  std::string first;
  int port;
  {
    VelmoProcess velmo({.data_dir = data});
    port = velmo.port();
    first = token_of();
    EXPECT_EQ(health(velmo, first), 200);
    EXPECT_EQ(velmo.get("/api/health", {{"Cookie", "none=1"}, {"X-Velmo-Token", first}}).status, 200);
    velmo.terminate();
  }
  VelmoProcess velmo({.data_dir = data, .port = port});
  std::string second = token_of();
  EXPECT_NE(second, first);
  EXPECT_EQ(mode_of(data / "access-token"), 0600u);
  EXPECT_EQ(health(velmo, first), 401);
  EXPECT_EQ(health(velmo, second), 200);

  // `velmo rotate-token` proves the instance and has it rotate.
  auto rotate = [&] {
    return process::run_capture({"env", "VELMO_DATA_DIR=" + data.string(), velmo_binary().string(), "rotate-token",
                                 "--port", std::to_string(port)},
                                30s);
  };
  auto said = rotate();
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("已更换访问令牌"), std::string::npos) << *said;
  std::string third = token_of();
  EXPECT_NE(third, second);
  EXPECT_EQ(mode_of(data / "access-token"), 0600u);
  EXPECT_EQ(health(velmo, second), 401);
  EXPECT_EQ(health(velmo, third), 200);
  // The instance answers the challenge with the new token: a start finds it.
  VelmoProcess again({.data_dir = data, .wait_healthy = false, .port = port});
  ASSERT_EQ(again.wait_exit(20s), 0);
  EXPECT_NE(again.output().find("Velmo 已在运行"), std::string::npos) << again.output();

  // With none running the file alone is rewritten.
  velmo.terminate();
  ASSERT_TRUE(rotate());
  EXPECT_NE(token_of(), third);
  EXPECT_EQ(mode_of(data / "access-token"), 0600u);
}

TEST(Access, StrangerClaimingHealthOnThePortIsNotTrusted) {
  // Answers {"status":"ok"} to anything, as an impostor would, and records
  // whether a cookie was ever sent to it.
  httplib::Server impostor;
  std::atomic<bool> got_cookie{false};
  impostor.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Cookie")) got_cookie = true;
    res.set_content(R"({"status":"ok","proof":"00"})", "application/json");
  });
  int port = impostor.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { impostor.listen_after_bind(); });
  VelmoProcess velmo({.wait_healthy = false, .port = port});
  std::string expected = "Velmo 启动中: http://127.0.0.1:";
  for (int i = 0; i < 300 && velmo.output().find(expected) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(velmo.output().find("端口 " + std::to_string(port) + " 上的程序自称 Velmo 但未通过身份校验"),
            std::string::npos)
      << velmo.output();
  EXPECT_EQ(velmo.output().find("Velmo 已在运行"), std::string::npos);
  EXPECT_EQ(velmo.output().find(expected + std::to_string(port) + " "), std::string::npos);
  EXPECT_TRUE(velmo.running());
  EXPECT_FALSE(got_cookie);
  impostor.stop();
  serving.join();
}

TEST(Access, FilesArePrivateUnderAPermissiveUmask) {
  TempDir dir;
  auto data = dir.path() / "data";
  // An install from before: a world-readable directory, log and downloaded
  // update (files under accounts/ and drafts/ without their rows are removed
  // at start-up, so they would not show the tightening).
  std::filesystem::create_directories(data / "accounts" / "1");
  std::filesystem::create_directories(data / "updates" / "1");
  write_text(data / "velmo.log", "old line\n");
  write_text(data / "updates" / "1" / "a.pdf", "%PDF");
  write_text(data / "notes-of-the-user.txt", "not ours");
  for (auto p : {data, data / "accounts", data / "accounts" / "1", data / "updates", data / "updates" / "1"}) {
    ::chmod(p.c_str(), 0755);
  }
  for (auto p : {data / "velmo.log", data / "updates" / "1" / "a.pdf", data / "notes-of-the-user.txt"}) {
    ::chmod(p.c_str(), 0644);
  }
  mode_t old = ::umask(022);
  {
    VelmoProcess velmo({.data_dir = data});
    ::umask(old);
    EXPECT_EQ(velmo.send("PUT", "/api/settings", R"({"ui_font":"compact"})").status, 200);
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* f : {"velmo.db", "velmo.db-wal", "velmo.log", "access-token"}) {
      EXPECT_EQ(mode_of(data / f), 0600u) << f;
    }
    EXPECT_EQ(mode_of(data / "accounts"), 0700u);
    EXPECT_EQ(mode_of(data / "updates" / "1"), 0700u);
    EXPECT_EQ(mode_of(data / "updates" / "1" / "a.pdf"), 0600u);
    EXPECT_EQ(mode_of(data / "notes-of-the-user.txt"), 0644u);  // not Velmo's to change
  }
  ::umask(old);
}

TEST(Access, ADataDirectoryAnotherUserOwnsOrCanSwapIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto give = [&](const std::filesystem::path& p) { ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0); };
  TempDir dir;
  // The attacker prepared the directory (as under a shared /tmp), a file in
  // ours, or a directory above ours that they can rename.
  struct Case {
    const char* name;
    std::filesystem::path data;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"directory", dir.path() / "theirs", "属于其他用户 nobody"},
      {"file", dir.path() / "mine", "数据目录中的 velmo.db 属于其他用户"},
      {"parent", dir.path() / "shared" / "Velmo", "数据目录所在的"},
  };
  std::filesystem::create_directories(cases[0].data);
  give(cases[0].data);
  std::filesystem::create_directories(cases[1].data);
  write_text(cases[1].data / "velmo.db", "");
  give(cases[1].data / "velmo.db");
  std::filesystem::create_directories(cases[2].data);
  give(cases[2].data.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoProcess velmo({.data_dir = c.data, .wait_healthy = false});
    auto status = velmo.wait_exit(20s);
    ASSERT_TRUE(status) << velmo.output();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(velmo.output().find(c.expected), std::string::npos) << velmo.output();
    EXPECT_FALSE(std::filesystem::exists(c.data / "access-token"));
  }
}

TEST(Access, APassphraseKeepsTheStoreKeyOutOfTheDataDirectoryAcrossARestart) {
  TempDir dir;
  auto state = [](VelmoProcess& v) { return parse_json(v.get("/api/security/store-key").body).value_or(Json()); };
  {
    VelmoProcess velmo({.data_dir = dir.path(), .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
    EXPECT_EQ(velmo.send("POST", "/api/security/store-key/passphrase", R"({"passphrase":"short"})").status, 422);
    auto set = velmo.send("POST", "/api/security/store-key/passphrase", R"({"passphrase":"一二三四 five six"})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(state(velmo)["place"], "passphrase");
    EXPECT_EQ(state(velmo)["locked"], false);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets.key"));
  VelmoProcess velmo({.data_dir = dir.path(), .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}});
  EXPECT_EQ(state(velmo)["locked"], true);
  auto wrong = velmo.send("POST", "/api/security/store-key/unlock", R"({"passphrase":"guess guess"})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_NE(wrong.body.find("密码短语不正确"), std::string::npos) << wrong.body;
  ASSERT_EQ(velmo.send("POST", "/api/security/store-key/unlock", R"({"passphrase":"一二三四 five six"})").status, 200);
  EXPECT_EQ(state(velmo)["locked"], false);
}

TEST(Access, BodilessRequestsAreAnsweredAtOnceOnAKeepAliveConnection) {
  VelmoProcess velmo;
  std::string cookie = velmo.access_cookie();
  RawConnection conn(velmo.port());
  ASSERT_TRUE(conn.ok());
  // No Content-Length, no Transfer-Encoding: an empty body (what curl -X POST sends).
  ASSERT_TRUE(conn.send(request("POST", "/api/notifications/clear-read", velmo.port(), cookie)));
  std::string a = conn.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  // The same connection goes on: another body-less POST, then an ordinary request.
  ASSERT_TRUE(conn.send(request("POST", "/api/notifications/999999/read", velmo.port(), cookie)));
  a = conn.answer();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.find("HTTP/1.1 400"), std::string::npos) << a;
  ASSERT_TRUE(conn.send(request("GET", "/api/health", velmo.port(), cookie)));
  a = conn.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  // A text body is refused; one without a type is too.
  ASSERT_TRUE(conn.send(request("PUT", "/api/settings", velmo.port(), cookie,
                                "Content-Type: text/plain\r\nContent-Length: 2\r\n") + "{}"));
  a = conn.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 415", 0), 0u) << a;

  // Quit without a body quits.
  RawConnection quit(velmo.port());
  ASSERT_TRUE(quit.send(request("POST", "/api/quit", velmo.port(), cookie)));
  EXPECT_EQ(quit.answer().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(velmo.wait_exit(15s), 0);
}

TEST(Access, ChunkedBodiesHaveTheSizeLimitToo) {
  VelmoProcess velmo;
  RawConnection conn(velmo.port());
  ASSERT_TRUE(conn.send(request("PUT", "/api/settings", velmo.port(), velmo.access_cookie(),
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")));
  // Exactly the limit in 1 MiB chunks, then one byte more; the terminating
  // chunk never comes, so only the limit can end the upload.
  std::string framed = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(conn.send(framed)) << i;
  ASSERT_TRUE(conn.send("1\r\n \r\n"));
  std::string a = conn.answer(60s);
  EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a.substr(0, 200);
  EXPECT_EQ(velmo.get("/api/health").status, 200);
}

// Shutdown while a sync thread is stuck in a network read (a server that took
// the connection and says nothing): after its wait the service ends the
// process without tearing down the state that thread still uses.
class StuckSyncShutdown : public MailServerTest {};

TEST_F(StuckSyncShutdown, EndsCleanly) {
  std::string user = env().new_user("stuck");
  auto relay = std::make_unique<TcpRelay>("127.0.0.1", env().imaps_port());
  int port = relay->port();
  VelmoProcess velmo;
  auto added = velmo.send("POST", "/api/accounts",
                          Json{{"email", user}, {"password", "pw-" + user}, {"imap_server", "localhost"},
                               {"imap_port", port}, {"smtp_server", "localhost"}, {"smtp_port", env().submission_port()}}
                              .dump());
  ASSERT_EQ(added.status, 200) << added.body;
  long long id = parse_json(added.body).value()["account"]["id"];
  for (int i = 0; i < 600; ++i) {
    auto accounts = parse_json(velmo.get("/api/accounts").body).value()["accounts"];
    if (!accounts.empty() && accounts[0]["status"] != "syncing" && !accounts[0]["last_sync_at"].is_null()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The server's port now belongs to a listener that never accepts: the next
  // sync connects (the kernel completes the handshake) and waits for TLS.
  relay.reset();
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  EXPECT_EQ(velmo.send("POST", "/api/accounts/" + std::to_string(id) + "/sync").status, 200);
  std::this_thread::sleep_for(1s);

  ::kill(velmo.pid(), SIGTERM);
  EXPECT_EQ(velmo.wait_exit(40s), 0) << velmo.output();
  EXPECT_NE(velmo.output().find("Velmo 已退出。"), std::string::npos);
  EXPECT_NE(read_text(velmo.data_dir() / "velmo.log").find("后台线程未能及时结束"), std::string::npos);
  ::close(silent);
}
