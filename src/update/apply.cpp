// The self-update worker, its start and the restart into the new version.
#include "update/apply.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "update/apply_state.hpp"
#include "update/channel.hpp"
#include "update/check.hpp"
#include "update/digest.hpp"
#include "update/release_feed.hpp"
#include "update/swap.hpp"
#include "update/version.hpp"
#include "util/config.hpp"
#include "util/fs.hpp"
#include "util/http_download.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velmo::update {
namespace fs = std::filesystem;
namespace {

constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(800);
// Larger than any build of the program; a feed that sends more is not trusted to fill the disk.
constexpr unsigned long long MAX_DOWNLOAD_BYTES = 1ull << 30;
constexpr int DEFAULT_RESTART_PORT = 8720;

const log::Logger& _log() {
  static const log::Logger logger("update", log::Level::info);
  return logger;
}

// One worker at a time in this process.
std::atomic<bool>& _worker_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

void _fail(const std::string& message) { merge_apply_state(Json{{"phase", "failed"}, {"error", message}}); }

// The asset of `name` in the release, or nothing.
const Json* _find_asset(const Json& assets, const std::string& name) {
  for (const auto& a : assets) {
    if (a.is_object() && text_field(a, "name") == name) return &a;
  }
  return nullptr;
}

// Streams `url` into the download file; an error text on failure.
std::optional<std::string> _download(const std::string& url, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(fsutil::open_for_write(file), std::fclose);
  if (!out) return std::string("无法写入下载文件");
  httpclient::DownloadOptions o;
  o.connect_timeout = std::chrono::seconds(8);
  o.stall_timeout = std::chrono::seconds(30);
  o.max_bytes = MAX_DOWNLOAD_BYTES;
  o.headers = {user_agent_header()};
  auto last = std::chrono::steady_clock::now() - PROGRESS_EVERY;
  auto result = httpclient::download(url, out.get(), o, [&last](unsigned long long got, unsigned long long total) {
    if (total == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last < PROGRESS_EVERY) return;
    last = now;
    merge_apply_state(Json{{"phase", "downloading"}, {"progress", std::min<unsigned long long>(99, got * 100 / total)}});
  });
  if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0) return std::string("下载文件写入失败");
  if (!result.ok) return result.error;
  return std::nullopt;
}

void _download_and_swap(const fs::path& exe) {
  auto release = fetch_latest_release(APPLY_TIMEOUTS);
  if (!release) {
    _fail("无法获取 Release 信息（网络）");
    return;
  }
  if (!is_newer(release->tag, config::app_version())) {
    merge_apply_state(Json{{"phase", "idle"}, {"progress", 0}});
    return;
  }
  auto asset_name = platform_asset_name();
  const Json* asset = asset_name ? _find_asset(release->assets, *asset_name) : nullptr;
  std::string url = asset ? text_field(*asset, "browser_download_url") : "";
  if (url.empty()) {
    _fail(fmt::format("Release 资产缺失（{}）", asset_name.value_or("")));
    return;
  }
  std::string digest = text_field(*asset, "digest");
  merge_apply_state(Json{{"pending_version", release->tag}, {"digest", asset->value("digest", Json(nullptr))}});

  const fs::path file = download_path();
  std::error_code ec;
  std::optional<std::string> error;
  if (digest.rfind("sha256:", 0) != 0) {
    // Nothing is fetched for a release that could never be put in place.
    error = "缺少校验和，拒绝落位";
  } else if (verify_digest(file, digest)) {
    // (A complete earlier download with the published digest is used as it is.)
    error = _download(url, file);
  }
  if (!error) {
    merge_apply_state(Json{{"phase", "verifying"}, {"progress", 99}});
    error = verify_digest(file, digest);
  }
  if (error) {
    fs::remove(file, ec);
    _fail("下载或校验失败: " + *error);
    return;
  }
  try {
    swap_in_new(exe, file);
  } catch (const std::exception& e) {
    fs::remove(file, ec);
    _fail(std::string("换身失败: ") + e.what());
    return;
  }
  merge_apply_state(Json{{"phase", "ready"},
                         {"progress", 100},
                         {"staged_version", version_numbers(release->tag)},
                         {"pending_version", release->tag},
                         {"error", nullptr}});
  notify_ready(release->tag);
  _log().info("新版本 {} 已就绪，等待重启", release->tag);
}

}  // namespace

std::optional<std::string> platform_asset_name() {
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? text::lower_ascii(u.machine) : "";
  bool arm64 = machine == "arm64" || machine == "aarch64";
#if defined(_WIN32)
  if (!arm64) return "velmo-windows-x64.exe";
#elif defined(__APPLE__)
  if (arm64) return "velmo-macos-arm64";
#else
  if (!arm64) return "velmo-linux-x64";
#endif
  return std::nullopt;
}

Json get_apply_state() {
  settle_stale_ready();
  Json s = read_apply_state();
  const std::string& channel = detect_channel();
  auto hint = upgrade_hint(channel);
  auto member = [&s](const char* key, Json def) {
    auto it = s.find(key);
    return it == s.end() ? def : *it;
  };
  std::string phase = text_field(s, "phase");
  return Json{{"channel", channel},
              {"can_self_update", can_self_update(channel)},
              {"upgrade_hint", hint ? Json(*hint) : Json(nullptr)},
              {"phase", phase.empty() ? "idle" : phase},
              {"progress", member("progress", 0)},
              {"error", member("error", nullptr)},
              {"staged_version", member("staged_version", nullptr)},
              {"current_version", config::app_version()},
              {"updated_at", member("updated_at", nullptr)}};
}

void run_apply_worker(const fs::path& exe) {
  try {
    _download_and_swap(exe);
  } catch (const std::exception& e) {
    _log().error("更新失败: {}", e.what());
    try {
      _fail(std::string("下载或校验失败: ") + e.what());
    } catch (...) {
    }
  }
}

Json start_apply() {
  const std::string& channel = detect_channel();
  if (!can_self_update(channel)) {
    std::string msg = fmt::format("渠道 {} 不支持应用内更新", channel);
    if (auto hint = upgrade_hint(channel)) msg += "，请执行: " + *hint;
    return Json{{"ok", false}, {"error", msg}};
  }
  bool expected = false;
  if (phase_in_progress(text_field(read_apply_state(), "phase")) ||
      !_worker_busy().compare_exchange_strong(expected, true)) {
    return Json{{"ok", true}, {"already_running", true}};
  }
  merge_apply_state(Json{{"phase", "downloading"}, {"progress", 0}, {"error", nullptr}, {"staged_version", nullptr}});
  std::thread([] {
    run_apply_worker(running_executable());
    db::close_thread_conn();
    _worker_busy() = false;
  }).detach();
  return Json{{"ok", true}};
}

Json restart_app(int port, std::function<void()> exit_process) {
  if (port <= 0) port = DEFAULT_RESTART_PORT;
  fs::path exe = running_executable();
  // The new process starts with a new access token, so the page that asked
  // for the restart is shut out with the old one; the new process opens the
  // browser on its own launch page. Nothing secret goes along in its arguments.
  if (exe.empty() || !process::spawn_detached({exe.string(), "--wait-port", std::to_string(port)})) {
    // Ending this process now would leave the user with no service at all.
    return Json{{"ok", false}, {"error", "无法启动新进程，当前版本继续运行"}};
  }
  _log().info("重启到端口 {}", port);
  std::thread([exit_process = std::move(exit_process)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    exit_process();
  }).detach();
  return Json{{"ok", true}, {"restarting", true}};
}

void auto_update_tick() {
  try {
    // The channel first: a copy that cannot update itself never opens the database here.
    if (!can_self_update(detect_channel())) return;
    if (db::read_setting("update_check_enabled") != Json(true)) return;
    if (db::read_setting("auto_update_enabled") != Json(true)) return;
    Json check = get_check_state(false);
    if (check.value("is_newer", false)) start_apply();
  } catch (const std::exception& e) {
    _log().warning("自动更新检查失败: {}", e.what());
  }
}

}  // namespace velmo::update
