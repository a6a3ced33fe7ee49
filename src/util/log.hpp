// Logging: named loggers writing one line per record to the console and, once
// the launcher attached it, to the rotating log file `velmo.log`.
//
// Line layout (file and console): local time with milliseconds, the level name
// padded to 8 columns, the logger name, ": ", the message:
//   2026-09-18 10:31:05,123 WARNING  imap[3]: 连接超时
// Application loggers pass records of level warning and above; the HTTP server's
// loggers ("http.server", "http.access") pass info too. Thread-safe.
#pragma once
#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(Level level);

// Formats one record line (without the line end) for the given local time.
std::string format_line(Level level, std::string_view logger, std::string_view message);

// Writes a record; called by Logger. Never throws.
void write(Level level, std::string_view logger, std::string_view message, bool console = true);

// Attaches the rotating file (1,000,000 bytes, two backups .1 and .2).
// Returns false when the file cannot be opened; logging then stays console-only.
bool attach_file(const std::filesystem::path& path);
// Closes the log file (tests).
void detach_file();
// The attached file, or an empty path.
std::filesystem::path file_path();
// Appends raw text to the log file (crash reports); errors are ignored.
void append_raw(std::string_view text);
// The log file's descriptor, or -1 (for the fatal-signal handler).
int file_descriptor();
// Silences console output (tests and tools).
void set_console(bool enabled);

class Logger {
 public:
  // A logger with `console` false writes to the log file only.
  explicit Logger(std::string name, Level threshold = Level::warning, bool console = true)
      : name_(std::move(name)), threshold_(threshold), console_(console) {}

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { emit(Level::warning, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::error, f, std::forward<A>(a)...); }

 private:
  template <class... A>
  void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level)) return;
    write(level, name_, fmt::format(f, std::forward<A>(a)...), console_);
  }

  std::string name_;
  Level threshold_;
  bool console_;
};

}  // namespace velmo::log
