// File helpers.
#include "util/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <sys/stat.h>

namespace velmo::fsutil {

// Reads whole files, replaces files atomically, opens them for writing without following a final
// link, and strips group and other access. The functions share no state and report failure
// differently: an empty optional from the read, an exception from the atomic write, a null pointer
// with errno from the open, and silence when permissions cannot be tightened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                       const std::string& tmp_suffix) {
  std::filesystem::path tmp = path.string() + tmp_suffix;
  ::unlink(tmp.c_str());
  // Exclusive and without following links: whatever appears under the
  // temporary name between the unlink and here is not written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we asked for
  size_t done = 0;
  // write may take only part of the data: if 4096 of 10000 bytes go through, the next call starts
  // at offset 4096 with 5904 left. An interrupted call is repeated with `done` unchanged.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "sync " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + path.string());
  }
}

std::FILE* open_for_write(const std::filesystem::path& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // 0600 applies only when the file is created; an existing one keeps its mode.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

namespace {

// Masks with 0700, so 0644 becomes 0600 and 0755 becomes 0700. `st` must come from lstat on a
// non-link, since chmod follows links.
void _strip_group_other(const std::filesystem::path& path, const struct stat& st) {
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

void make_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  _strip_group_other(path, st);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  // An iteration error ends the walk quietly, leaving the remaining entries as they were.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) continue;
    _strip_group_other(it->path(), entry);
  }
}

}  // namespace velmo::fsutil
