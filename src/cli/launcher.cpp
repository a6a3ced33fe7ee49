// Launcher: start sequence, crash report and signal handling.
#include "cli/launcher.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gmime/gmime.h>

#include <thread>

#include "app/idle_exit.hpp"
#include "app/service.hpp"
#include "cli/launch_page.hpp"
#include "cli/mcp_bridge.hpp"
#include "desktop/shortcut.hpp"
#include "http/frontend_files.hpp"
#include "http/server.hpp"
#include "security/access_token.hpp"
#include "update/channel.hpp"
#include "update/swap.hpp"
#include "util/config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

extern char** environ;

namespace velmo::cli {
namespace {

struct Options {
  int port = DEFAULT_PORT;
  bool no_browser = false;
  std::optional<int> wait_port;
  std::optional<int> idle_exit;  // absent; -1 bare flag; N seconds
};

// Exit request from option parsing: help, version or a usage error.
struct ExitRequest {
  int status;
};

// `velmo install-shortcut` / `velmo uninstall-shortcut`.
int _shortcut_command(bool install) {
  Json r = install ? desktop::install_shortcut() : desktop::remove_shortcut();
  if (r.value("ok", false)) {
    std::string paths;
    for (const auto& p : r["paths"]) paths += (paths.empty() ? "" : "、") + p.get<std::string>();
    std::printf("%s%s\n", install ? "已创建桌面图标: " : "已移除桌面图标: ", paths.empty() ? "（默认位置）" : paths.c_str());
    return 0;
  }
  std::printf("操作失败: %s\n", r.value("error", "").c_str());
  return 1;
}

Options _parse(int argc, char** argv) {
  CLI::App app("Velmo 一键启动", "velmo");
  app.set_help_flag("-h,--help", "显示帮助信息并退出");
  app.option_defaults()->group("选项");
  app.get_formatter()->label("Usage", "用法");
  Options o;
  int wait_port = 0;
  int idle = 0;
  bool version = false;
  app.add_option("--port", o.port);
  app.add_flag("--no-browser", o.no_browser, "不自动打开浏览器");
  auto* wait_opt = app.add_option("--wait-port", wait_port, "等端口 N 释放后精确绑定它（更新重启专用；不做单实例探测）")
                       ->type_name("N");
  auto* idle_opt =
      app.add_option("--idle-exit", idle,
                     "空闲自动退出（桌面图标启动专用）：裸 flag 按设置项开关（默认无请求 90s 后退出）；N "
                     "显式指定秒数，0 关闭。不带本参数则永不空闲退出（终端/自动化场景）")
          ->expected(0, 1)
          ->default_str("-1")
          ->type_name("[N]");
  app.add_flag("--version", version, "显示版本并退出");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    throw ExitRequest{code == 0 ? 0 : 2};
  }
  if (version) {
    std::printf("Velmo %s\n", config::app_version().c_str());
    throw ExitRequest{0};
  }
  if (wait_opt->count()) o.wait_port = wait_port;
  if (idle_opt->count()) o.idle_exit = idle;
  return o;
}

void _report_crash(const std::exception* e) {
  std::string trace = "Traceback (most recent call last):\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) trace += fmt::format("  #{} {}\n", i, symbols[i]);
    std::free(symbols);
  }
  std::string type = "unknown error";
  std::string what;
  if (e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(*e).name(), nullptr, nullptr, &status);
    type = demangled ? demangled : typeid(*e).name();
    std::free(demangled);
    what = e->what();
  }
  trace += type + (what.empty() ? "" : ": " + what) + "\n";
  std::fputs(trace.c_str(), stderr);
  log::append_raw(log::format_line(log::Level::critical, "launcher", "Velmo 启动失败") + "\n" + trace);
}

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_ASAN 1
#endif
#endif

#ifndef VELMO_ASAN
void _fatal_signal(int sig) {
  // Async-signal-safe only: write the backtrace straight into the log file.
  int fd = log::file_descriptor();
  if (fd >= 0) {
    const char header[] = "Fatal signal, traceback:\n";
    ssize_t ignored = ::write(fd, header, sizeof header - 1);
    (void)ignored;
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
  }
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}
#endif

// The sanitizers install their own, more informative handlers.
void _install_fatal_handlers() {
#ifndef VELMO_ASAN
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, _fatal_signal);
#endif
}

void _open_browser(const std::string& url) { process::run_quiet({"xdg-open", url}); }

// The data directory and what Velmo keeps in it, owner-only. Only our own
// entries are touched: the directory may be one the user chose for more.
void _make_data_private(const std::filesystem::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    static const char* const ours[] = {"velmo.", "secrets.", "access-token", "accounts", "drafts", "compose_template_files",
                                       "update", "attachments", "desktop-shortcut"};
    for (const char* prefix : ours) {
      if (name.rfind(prefix, 0) == 0) {
        fsutil::make_private(entry.path());
        break;
      }
    }
  }
}

int _launch(int argc, char** argv) {
  // The program's own path is fixed now, before an update can rename it.
  update::running_executable();
  if (argc > 1) {
    std::string first = argv[1];
    if (first == "install-shortcut" || first == "uninstall-shortcut") return _shortcut_command(first == "install-shortcut");
    if (first == "mcp") return mcp_bridge(argc, argv);
    if (first == "rotate-token") return rotate_token_command(argc, argv);
  }
  Options opts = _parse(argc, argv);
  // Mail, passwords and the access token: nothing Velmo creates is for other users.
  ::umask(077);
  // Buffers of a megabyte or more (a message being sent with its attachments,
  // a large fetched message) are mapped on their own and handed back when
  // freed. Left to itself the allocator raises this bar to the size of the
  // last such buffer, after which each worker thread's arena keeps one in
  // reserve: a few sends of a 10 MB attachment left the service 160 MB larger.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Block the stop signals before any thread starts; one thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    // Refused before anything is read or written there: a directory another
    // user owns (or can swap) would hand them the mail, the secrets and the token.
    if (auto problem = config::data_dir_problem(config::data_dir())) {
      std::fprintf(stderr, "%s\n", problem->c_str());
      return 1;
    }
    _make_data_private(config::data_dir());
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  setup_file_logging();
  _install_fatal_handlers();
  const std::filesystem::path data_dir = config::data_dir();
  // The token of an instance that may be running: it proves itself with it.
  std::string running_token = security::read_access_token(data_dir).value_or("");

  if (auto limit = raise_nofile_limit()) {
    std::string hard = limit->hard == RLIM_INFINITY ? "unlimited" : std::to_string(limit->hard);
    std::printf("fd soft limit: %llu (hard %s)\n", limit->soft, hard.c_str());
  }

  if (!opts.idle_exit) {
    idle::configure("off");
  } else if (*opts.idle_exit == -1) {
    idle::configure("auto");
  } else {
    idle::configure("fixed", std::max(0, *opts.idle_exit));
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_mime_init();

  // An update cut short by the end of the last process is finished (its digest
  // checked first) or cleaned up before anything runs.
  update::finish_pending_swap();

  int port;
  if (opts.wait_port) {
    port = wait_for_port(*opts.wait_port);
  } else {
    auto probe = probe_existing(opts.port, running_token);
    if (probe) {
      std::printf("Velmo 已在运行: %s  (直接打开)\n", probe.url.c_str());
      std::fflush(stdout);
      if (!opts.no_browser) _open_browser(write_launch_page(data_dir, probe.url, running_token));
      return 0;
    }
    if (probe.kind == ProbeResult::impostor) {
      std::printf("端口 %d 上的程序自称 Velmo 但未通过身份校验，不予信任，改用其他端口\n", opts.port);
      std::fflush(stdout);
    }
    port = find_free_port(opts.port);
  }

  // A new token for every start: sessions and signed addresses of an earlier
  // run, wherever they ended up (a tab reloaded into a stranger that took the
  // port meanwhile), open nothing now.
  std::string token = security::create_access_token(data_dir);
  app::ServiceOptions service_options{http::find_frontend(), [] { std::_Exit(0); }, token};
  service_options.access_token_dir = data_dir;
  app::Service service(std::move(service_options));

  std::string url = fmt::format("http://127.0.0.1:{}", port);
  if (const char* url_file = std::getenv("VELMO_URL_FILE"); url_file && *url_file) {
    try {
      fsutil::write_file_atomic(url_file, url, 0644);
    } catch (...) {
      // The URL file is a convenience for desktop stubs; failing to write it is harmless.
    }
  }
  std::printf("Velmo 启动中: %s  (Ctrl+C 退出)\n", url.c_str());
  std::fflush(stdout);
  if (!opts.no_browser) open_browser_later(write_launch_page(data_dir, url, token));

  // Start-up runs before the first request is served; its failures end the
  // process with the error in the server log, not in a crash report.
  try {
    service.startup();
  } catch (const std::exception& e) {
    log::Logger("http.server", log::Level::info).error("启动失败: {}", e.what());
    return 1;
  }

  http::Server server(http::ServerHooks{
      [&service](const http::Request& req) { return service.admit(req); },
      [&service](http::Request& req, http::Response& res) { service.handle(req, res); },
      [&service](const http::Request& req, int status) { service.finished(req, status); },
  });
  if (!server.bind("127.0.0.1", port)) {
    throw std::runtime_error(fmt::format("无法绑定 127.0.0.1:{}", port));
  }
  service.set_port(port);
  if (idle::enabled()) idle::set_exit_hook([&server] { server.stop(); });

  bool interrupted = false;
  std::thread([&server, &interrupted, stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) {
      interrupted = true;
      server.stop();
    }
  }).detach();

  idle::touch();  // quiet time counts from when requests are answered
  server.listen();
  service.shutdown();
  if (interrupted) std::printf("\nVelmo 已退出。\n");
  std::fflush(stdout);
  if (service.threads_left()) {
    log::Logger("launcher", log::Level::info).warning("后台线程未能及时结束，直接退出进程");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

std::optional<NofileLimit> raise_nofile_limit(unsigned long long cap) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  unsigned long long target = lim.rlim_max == RLIM_INFINITY ? cap : std::min<unsigned long long>(cap, lim.rlim_max);
  if (lim.rlim_cur < target) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
  }
  return NofileLimit{lim.rlim_cur, lim.rlim_max};
}

void setup_file_logging() {
  try {
    log::attach_file(config::log_path());
  } catch (...) {
    // Without a data directory there is no log file; the service runs all the same.
  }
}

void open_browser_later(const std::string& url) {
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    _open_browser(url);
  }).detach();
}

int main(int argc, char** argv) {
  try {
    return _launch(argc, argv);
  } catch (const ExitRequest& e) {
    return e.status;
  } catch (const std::exception& e) {
    _report_crash(&e);
    return 1;
  } catch (...) {
    _report_crash(nullptr);
    return 1;
  }
}

}  // namespace velmo::cli
