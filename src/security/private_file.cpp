// Owner-only files written through a fresh temporary name.
#include "security/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "security/cipher.hpp"

namespace velmo::security {
namespace {

std::string _suffix() {
  static const char digits[] = "0123456789abcdef";
  std::string out = ".";
  for (unsigned char c : random_bytes(8)) {
    // Each byte gives two digits, high half first: 0xA3 becomes "a3", so 8 bytes make 16 digits.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + ".tmp";
}

// `err` is a copy taken before the cleanup, as close and unlink may overwrite errno. A negative
// `fd` means there is nothing left to close.
[[noreturn]] void _fail(int err, const std::string& what, const std::filesystem::path& tmp, int fd) {
  if (fd >= 0) ::close(fd);
  ::unlink(tmp.c_str());
  throw std::system_error(err, std::generic_category(), what + " " + tmp.string());
}

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path.string() + _suffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Skips _fail: on EEXIST its unlink would delete a file this call did not create.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
  // The umask can strip bits from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) _fail(errno, "chmod", tmp, fd);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail(errno, "write", tmp, fd);
    }
    // A write may be short: 60 of 100 bytes leaves 40 for the next pass.
    done += static_cast<size_t>(n);
  }
  // Must precede the rename, or a crash could leave the target name on unwritten data.
  if (::fsync(fd) != 0) _fail(errno, "sync", tmp, fd);
  // Passes -1 because Linux frees the descriptor even when close fails.
  if (::close(fd) != 0) _fail(errno, "close", tmp, -1);
  if (::rename(tmp.c_str(), path.c_str()) != 0) _fail(errno, "rename", tmp, -1);
}

}  // namespace velmo::security
