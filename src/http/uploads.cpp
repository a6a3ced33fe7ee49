// Streaming multipart file parts to temporary files. See uploads.hpp.
#include "http/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "http/errors.hpp"

namespace fs = std::filesystem;

namespace velmo::http {
namespace {

const char* const WRITE_FAILED = "附件保存失败：磁盘写入错误";

// An open file descriptor, closed on scope exit.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes the descriptor; false when closing reported an error (data may be lost).
  bool reset() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_ = -1;
};

bool _write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new, empty, owner-only file with a unique name in `dir`; its descriptor.
int _create_temp(const fs::path& dir, fs::path& path) {
  std::string pattern = (dir / ".upload-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) path = pattern;
  return fd;
}

[[noreturn]] void _missing_files(const std::string& field) {
  throw ValidationError({FieldIssue{{std::string("body"), field}, "Field required", "missing", {}}});
}

}  // namespace

ReceivedFiles::~ReceivedFiles() { _discard(); }

ReceivedFiles::ReceivedFiles(ReceivedFiles&& other) noexcept
    : files_(std::move(other.files_)), created_dir_(std::move(other.created_dir_)) {
  other.files_.clear();
  other.created_dir_.clear();
}

ReceivedFiles& ReceivedFiles::operator=(ReceivedFiles&& other) noexcept {
  if (this != &other) {
    _discard();
    files_ = std::move(other.files_);
    created_dir_ = std::move(other.created_dir_);
    other.files_.clear();
    other.created_dir_.clear();
  }
  return *this;
}

long long ReceivedFiles::total() const {
  long long sum = 0;
  for (const auto& f : files_) sum += f.size;
  return sum;
}

void ReceivedFiles::_discard_files() noexcept {
  std::error_code ec;
  // Files renamed into place are gone from their temporary path: removing fails harmlessly.
  for (const auto& f : files_) fs::remove(f.path, ec);
  files_.clear();
}

void ReceivedFiles::_discard() noexcept {
  _discard_files();
  std::error_code ec;
  // Only when empty: files that did arrive keep their folder.
  if (!created_dir_.empty()) fs::remove(created_dir_, ec);
  created_dir_.clear();
}

ReceivedFiles receive_files(Request& req, const UploadRules& rules) {
  if (!req.multipart) _missing_files(rules.field);
  ReceivedFiles received;
  std::error_code ec;
  if (!fs::is_directory(rules.dir, ec)) {
    fs::create_directories(rules.dir, ec);
    if (ec) throw Error(ErrorKind::upstream_failure, WRITE_FAILED);
    received.created_dir_ = rules.dir;
  }

  Fd current;              // the file of the part being read, when it is one of ours
  bool over_budget = false, write_failed = false;
  long long total = 0;
  auto close_current = [&] {
    if (current.get() >= 0 && !current.reset()) write_failed = true;
  };
  const MultipartBody::Outcome outcome = req.multipart->read(
      [&](const FormPart& part) {
        close_current();
        if (write_failed) return false;
        // Past the budget nothing is written any more; other fields are read past, not kept.
        if (over_budget || part.field != rules.field) return true;
        fs::path path;
        const int fd = _create_temp(rules.dir, path);
        if (fd < 0) {
          write_failed = true;
          return false;
        }
        current.adopt(fd);
        received.files_.push_back(ReceivedFile{part.filename, part.content_type, path, 0});
        return true;
      },
      [&](std::string_view data) {
        if (current.get() < 0) return true;
        total += static_cast<long long>(data.size());
        if (total > rules.budget) {
          // Refused: what was written goes at once. The rest of the body (at
          // most the server's request limit) is still read and dropped, so the
          // browser gets the answer instead of a connection reset under its upload.
          over_budget = true;
          current.reset();
          received._discard_files();
          return true;
        }
        if (!_write_all(current.get(), data)) {
          write_failed = true;
          return false;
        }
        received.files_.back().size += static_cast<long long>(data.size());
        return true;
      });
  close_current();

  if (over_budget) throw Error(ErrorKind::invalid_input, rules.over_budget);
  if (write_failed) throw Error(ErrorKind::upstream_failure, WRITE_FAILED);
  // too_large: the server answers 413 itself; the refusal here only ends the handler.
  if (outcome == MultipartBody::Outcome::too_large) throw Error(ErrorKind::invalid_input, "请求体过大");
  if (outcome != MultipartBody::Outcome::complete) throw Error(ErrorKind::invalid_input, "请求格式错误");
  if (received.files_.empty()) _missing_files(rules.field);
  return received;
}

}  // namespace velmo::http
