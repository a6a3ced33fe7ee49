// Logging sinks: console (stderr) and the rotating log file. Rotation works like
// the classic size-based handler: before a record that would take the file to
// the limit, velmo.log.1 becomes velmo.log.2, velmo.log becomes velmo.log.1 and
// a new velmo.log is started.
#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <mutex>
#include <sys/stat.h>

#include "util/fs.hpp"

namespace velmo::log {
namespace {

constexpr long long MAX_BYTES = 1'000'000;
constexpr int BACKUP_COUNT = 2;

// The fields belong together: `size` tracks the bytes in `file`, and `file` is null while nothing
// is attached. The methods take no lock themselves; their callers hold `mutex`.
struct FileSink {
  std::mutex mutex;
  std::filesystem::path path;
  std::FILE* file = nullptr;
  long long size = 0;
  bool console = true;

  ~FileSink() {
    if (file) std::fclose(file);
  }

  bool open() {
    file = fsutil::open_for_write(path, true);
    if (!file) return false;
    struct stat st{};
    // A file left by an earlier run counts towards the limit with the bytes it already holds.
    size = (::fstat(fileno(file), &st) == 0) ? st.st_size : 0;
    return true;
  }

  void rotate() {
    std::fclose(file);
    file = nullptr;
    std::error_code ec;
    // Goes from the oldest backup down: first .1 moves to .2, then the live file moves to .1. The
    // other way round, the live file would replace .1 before that had been kept.
    for (int i = BACKUP_COUNT; i >= 1; --i) {
      auto src = i == 1 ? path : std::filesystem::path(path.string() + "." + std::to_string(i - 1));
      auto dst = std::filesystem::path(path.string() + "." + std::to_string(i));
      if (std::filesystem::exists(src, ec)) {
        std::filesystem::remove(dst, ec);
        std::filesystem::rename(src, dst, ec);
      }
    }
    file = fsutil::open_for_write(path);
    size = 0;
  }

  void write_line(const std::string& line) {
    if (!file) return;
    long long len = static_cast<long long>(line.size()) + 1;
    // `len` includes the line end. With 999,900 bytes written, a 99-character line makes exactly
    // 1,000,000 and rotates first. An empty file is not rotated, so a record longer than the limit
    // still gets written.
    if (size > 0 && size + len >= MAX_BYTES) rotate();
    // rotate() leaves `file` null when the new file cannot be opened; the record is then dropped.
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
    size += len;
  }
};

FileSink& sink() {
  static FileSink instance;  // the process-wide log sink
  return instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view logger, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same clock reading, so they cannot disagree: 1,234,567
  // ms since the epoch leaves 567 here.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d} {:<8} {}: {}", stamp, static_cast<int>(millis), level_name(level), logger, message);
}

void write(Level level, std::string_view logger, std::string_view message, bool console) {
  try {
    std::string line = format_line(level, logger, message);
    FileSink& s = sink();
    // The line is formatted before the lock is taken, so other threads wait just for the output
    // itself.
    std::lock_guard lock(s.mutex);
    if (s.console && console) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
    }
    s.write_line(line);
  } catch (...) {
    // Logging must never take a caller down.
  }
}

bool attach_file(const std::filesystem::path& path) {
  FileSink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  // open() reads `path`, so it is set first. If opening fails it stays set, which is why
  // file_path() tests `file` instead.
  s.path = path;
  return s.open();
}

void detach_file() {
  FileSink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

std::filesystem::path file_path() {
  FileSink& s = sink();
  std::lock_guard lock(s.mutex);
  return s.file ? s.path : std::filesystem::path();
}

void append_raw(std::string_view text) {
  FileSink& s = sink();
  std::lock_guard lock(s.mutex);
  if (!s.file) return;
  std::fwrite(text.data(), 1, text.size(), s.file);
  std::fflush(s.file);
  // Nothing rotates here, but the bytes are counted, so the next write_line() rotates if they
  // filled the file.
  s.size += static_cast<long long>(text.size());
}

int file_descriptor() {
  FileSink& s = sink();
  // Takes no lock: a signal handler may have interrupted the very thread that holds the mutex, and
  // waiting for it would hang.
  return s.file ? fileno(s.file) : -1;
}

void set_console(bool enabled) {
  FileSink& s = sink();
  std::lock_guard lock(s.mutex);
  s.console = enabled;
}

// Relies on the enum's numbers rising with severity: with the threshold at warning (30), error
// (40) passes and info (20) does not.
bool Logger::enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(threshold_); }

}  // namespace velmo::log
