// The executable swap with rollback, and its completion at start-up.
#include "update/swap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/apply_state.hpp"
#include "update/channel.hpp"
#include "update/check.hpp"
#include "update/digest.hpp"
#include "update/version.hpp"
#include "util/config.hpp"
#include "util/log.hpp"

namespace velmo::update {
namespace fs = std::filesystem;
namespace {

const log::Logger& _log() {
  static const log::Logger logger("update", log::Level::info);
  return logger;
}

fs::path _with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

}  // namespace

fs::path download_path() { return config::data_dir() / "update" / "velmo.new"; }

void swap_in_new(const fs::path& exe, const fs::path& new_file) {
  if (exe.empty()) throw std::runtime_error("找不到正在运行的程序文件");
  const fs::path old_file = _with_suffix(exe, ".old");
  const fs::path tmp_file = _with_suffix(exe, ".tmp");
  std::error_code ec;
  fs::remove(old_file, ec);
  fs::remove(tmp_file, ec);

  // The copy is made before the executable is touched, so a full disk or a
  // read-only directory fails here with nothing changed.
  fs::copy_file(new_file, tmp_file, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(tmp_file, fs::status(exe).permissions(), fs::perm_options::replace, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp_file, ignored);
    throw std::runtime_error(ec.message());
  }

  // Keep the old file as .old: a second name for it where possible, so the
  // executable's path never goes missing; a rename where links are refused.
  bool linked = ::link(exe.c_str(), old_file.c_str()) == 0;
  if (!linked) {
    fs::rename(exe, old_file, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp_file, ignored);
      throw std::runtime_error(ec.message());
    }
  }
  fs::rename(tmp_file, exe, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp_file, ignored);
    if (!linked) fs::rename(old_file, exe, ignored);
    else fs::remove(old_file, ignored);
    throw std::runtime_error(ec.message());
  }
  fs::remove(new_file, ec);
}

void finish_pending_swap() {
  try {
    finish_pending_swap(running_executable(), detect_channel());
  } catch (...) {
  }
}

void finish_pending_swap(const fs::path& exe, const std::string& channel) {
  try {
    std::error_code ec;
    if (can_self_update(channel) && !exe.empty()) fs::remove(_with_suffix(exe, ".old"), ec);

    settle_stale_ready();
    Json state = read_apply_state();
    if (!phase_in_progress(text_field(state, "phase"))) return;

    const fs::path file = download_path();
    std::string tag = text_field(state, "pending_version");
    if (fs::exists(file, ec) && is_newer(tag, config::app_version())) {
      try {
        if (!can_self_update(channel)) throw std::runtime_error("渠道 " + channel + " 不支持应用内更新");
        if (auto err = verify_digest(file, text_field(state, "digest"))) throw std::runtime_error(*err);
        swap_in_new(exe, file);
        merge_apply_state(Json{{"phase", "ready"},
                               {"progress", 100},
                               {"staged_version", version_numbers(tag)},
                               {"error", nullptr}});
        notify_ready(tag);
        _log().info("启动时完成更新换身: {}", tag);
      } catch (const std::exception& e) {
        _log().warning("启动时完成换身失败: {}", e.what());
        fs::remove(file, ec);
        merge_apply_state(Json{{"phase", "failed"}, {"error", "启动时完成换身失败，已还原"}});
      }
      return;
    }
    fs::remove(file, ec);
    merge_apply_state(Json{{"phase", "idle"}, {"progress", 0}});
  } catch (const std::exception& e) {
    // On the very first start there is no settings table yet.
    _log().debug("未完成的更新检查跳过: {}", e.what());
  } catch (...) {
  }
}

}  // namespace velmo::update
