/*
 * Runs velmo as a child process, sends it HTTP requests and ends it. The constructor settles
 * directory, port, arguments and environment, spawns the child with its output going to a file
 * and, by default, polls the health endpoint. wait_exit() is the one place that reaps the child;
 * running(), terminate() and the destructor rely on it and on the exit status it stores. get() and
 * send() add the access cookie and pass the request to http_request().
 */
#include "support/velmo_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <thread>

#include "util/text.hpp"

extern char** environ;

namespace velmo::test {

std::string HttpAnswer::header(const std::string& name) const {
  auto it = headers.find(text::lower_ascii(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpAnswer http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& content_type) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(60);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  // Starts as an error, so a method not listed below sends nothing and gives an answer with status
  // 0.
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    r = cli.Get(path, h);
  } else if (method == "HEAD") {
    r = cli.Head(path, h);
  } else if (method == "DELETE") {
    r = body.empty() ? cli.Delete(path, h) : cli.Delete(path, h, body, content_type);
  } else if (method == "POST") {
    r = cli.Post(path, h, body, content_type);
  } else if (method == "PUT") {
    r = cli.Put(path, h, body, content_type);
  } else if (method == "PATCH") {
    r = cli.Patch(path, h, body, content_type);
  } else if (method == "OPTIONS") {
    r = cli.Options(path, h);
  }
  HttpAnswer out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  // The map holds one value for a name, so of a repeated header the last one stays.
  for (const auto& [k, v] : r->headers) out.headers[text::lower_ascii(k)] = v;
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Zero lets the kernel pick an unused port. The socket is closed before returning, so the number
  // is not reserved for the caller.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::filesystem::path velmo_binary() { return VELMO_BINARY; }

VelmoProcess::VelmoProcess(Options options) {
  if (options.data_dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    // A subdirectory, so that the output file placed beside it also lies inside the temporary
    // directory. It is not created here, so velmo starts without an existing data directory.
    data_dir_ = own_dir_->path() / "data";
  } else {
    data_dir_ = options.data_dir;
  }
  // The process id and the object's address keep the files of several instances under one parent
  // apart.
  out_file_ = data_dir_.parent_path() / ("velmo-out-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt");
  port_ = options.port ? options.port : free_port();

  std::vector<std::string> args = {(options.binary.empty() ? velmo_binary() : options.binary).string(), "--port", std::to_string(port_)};
  if (!options.browser) args.push_back("--no-browser");
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  // Inherited variables that are set again below are left out, so the child does not see two
  // values. With an option TZ=UTC, an inherited "TZ=CET" is dropped, while "TZDIR=/x" stays
  // because the match includes the equals sign.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("VELMO_DATA_DIR=", 0) == 0) continue;
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (replaced) continue;
    env.push_back(kv);
  }
  env.push_back("VELMO_DATA_DIR=" + data_dir_.string());
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

  // These arrays point into the strings of args and env, which must therefore stay unchanged until
  // posix_spawn() returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::filesystem::create_directories(out_file_.parent_path());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order: stderr becomes a duplicate of the file just opened as stdout, so
  // both share one write position and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start velmo");
  // A child that does not become healthy is recorded as a test failure, not thrown, so the object
  // still exists and its destructor cleans up.
  if (options.wait_healthy && !wait_healthy()) {
    ADD_FAILURE() << "velmo did not become healthy; output:\n" << output();
  }
}

VelmoProcess::~VelmoProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  std::error_code ec;
  std::filesystem::remove(out_file_, ec);
}

std::string VelmoProcess::access_cookie() const {
  // Read anew on each call, because velmo may write the file only after it has started.
  std::string token = read_text(data_dir_ / "access-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token.empty() ? std::string() : "velmo_token=" + token;
}

std::vector<std::pair<std::string, std::string>> VelmoProcess::_with_cookie(
    std::vector<std::pair<std::string, std::string>> headers) const {
  for (const auto& [k, v] : headers) {
    // A Cookie header from the caller, in any letter case, keeps the access token out of the
    // request.
    if (text::lower_ascii(k) == "cookie") return headers;
  }
  if (auto cookie = access_cookie(); !cookie.empty()) headers.emplace_back("Cookie", cookie);
  return headers;
}

bool VelmoProcess::wait_healthy(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = get("/api/health");
    if (r.status == 200) return true;
    // A child that has ended cannot become healthy, so there is no point in waiting for the
    // deadline.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> VelmoProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as 128 plus its number, as shells do: SIGKILL, number 9, gives
      // 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    // Checked after waitpid(), so a zero time-out still polls once, which is how running() works.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool VelmoProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

void VelmoProcess::terminate() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // The child gets 15 seconds to end by itself before it is killed; the second wait then reaps it.
  if (!wait_exit(std::chrono::seconds(15))) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

std::string VelmoProcess::output() { return read_text(out_file_); }

}  // namespace velmo::test
