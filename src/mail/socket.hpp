// A connected TCP socket with time-outs on every wait, and the byte-stream
// interface the IMAP session reads from (a plain socket, a TLS channel, or an
// in-memory stream in tests).
//
// Sockets are non-blocking; every read, write and connect waits with poll() for
// at most the time-out given to that call, then throws TimeoutError. A time-out
// of zero or less waits without limit. Writes never raise SIGPIPE.
// A Socket belongs to one thread at a time.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::mail {

using Millis = std::chrono::milliseconds;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // Waits until the socket is readable (`for_write` false) or writable.
  void wait(bool for_write, Millis timeout) const;
  // Reads what is there (at least one byte, waiting for it); 0 when the peer closed.
  size_t read_some(char* buf, size_t n, Millis timeout);
  // Reads exactly n bytes; ConnectionClosed when the peer closes first.
  void read_exact(char* buf, size_t n, Millis timeout);
  void write_all(std::string_view data, Millis timeout);

 private:
  int fd_ = -1;
};

// Resolves `host` and connects to the first address that answers; each attempt
// waits at most `timeout`. Throws NetworkError (TimeoutError on a time-out).
Socket connect_tcp(const std::string& host, int port, Millis timeout);

// True when `host` is an IPv4 or IPv6 literal (IPv6 with or without brackets).
bool is_ip_literal(std::string_view host);
// The host without surrounding square brackets.
std::string_view strip_brackets(std::string_view host);

// What the IMAP session reads from and writes to. Implementations apply their
// own time-out to every wait.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, or 0 when the peer closed the stream.
  virtual size_t read_some(char* buf, size_t n) = 0;
  virtual void write_all(std::string_view data) = 0;
  // Changes the time-out of the following waits.
  virtual void set_timeout(Millis timeout) = 0;
};

}  // namespace velmo::mail
