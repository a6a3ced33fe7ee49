// TCP sockets with poll()-based time-outs; name resolution through getaddrinfo.
#include "mail/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "mail/net_error.hpp"

namespace velmo::mail {
namespace {

std::string _errno_text(int err) { return std::strerror(err); }

// Converts to poll()'s int argument: zero or a negative time-out becomes -1, which waits without
// limit, and 3000000000 ms is capped at 2147483647 instead of overflowing.
int _poll_ms(Millis timeout) {
  if (timeout.count() <= 0) return -1;
  return timeout.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout.count());
}

void _set_nonblocking(int fd) {
  // Reads the present flags first so that setting O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw NetworkError("fcntl: " + _errno_text(errno));
  }
}

// One non-blocking connect attempt, waiting at most `timeout`.
int _connect_one(const addrinfo* ai, Millis timeout, std::string& error) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    error = _errno_text(errno);
    return -1;
  }
  // Owns the descriptor from here, so the early returns and a throw from _set_nonblocking close
  // it; release() hands it to the caller on success.
  Socket guard(fd);
  _set_nonblocking(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return guard.release();
  // EINPROGRESS is the normal answer of a non-blocking connect; another errno is a final failure
  // for this address.
  if (errno != EINPROGRESS) {
    error = _errno_text(errno);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, _poll_ms(timeout));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    error = "timed out";
    // -2 sets a time-out apart from other failures (-1), so connect_tcp can choose the exception
    // type.
    return -2;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Writable only means the attempt has ended; SO_ERROR tells how. If poll itself failed, the
  // short circuit leaves its errno intact.
  if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
  if (soerr != 0) {
    error = _errno_text(soerr);
    return -1;
  }
  return guard.release();
}

}  // namespace

Socket::~Socket() { close(); }

// Closes its own descriptor before taking the other's, leaving one owner; without the self-check,
// a self-move would close the live socket.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

void Socket::wait(bool for_write, Millis timeout) const {
  pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int rc = ::poll(&p, 1, _poll_ms(timeout));
    if (rc > 0) return;  // ready, or an error/hang-up the next call reports
    if (rc == 0) throw TimeoutError("timed out");
    if (errno != EINTR) throw NetworkError("poll: " + _errno_text(errno));
  }
}

// Tries recv first and waits only when nothing is buffered. Returns 0 when the peer has closed its
// side, so callers must check for it.
size_t Socket::read_some(char* buf, size_t n, Millis timeout) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw NetworkError("recv: " + _errno_text(errno));
    wait(false, timeout);
  }
}

// The time-out bounds each wait for more bytes, not the whole read; an end of stream before n
// bytes throws.
void Socket::read_exact(char* buf, size_t n, Millis timeout) {
  size_t got = 0;
  while (got < n) {
    size_t r = read_some(buf + got, n - got, timeout);
    if (r == 0) throw ConnectionClosed("connection closed by peer");
    got += r;
  }
}

void Socket::write_all(std::string_view data, Millis timeout) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. A short write just shortens data and loops.
    ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w >= 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw NetworkError("send: " + _errno_text(errno));
    wait(true, timeout);
  }
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(std::string_view host) {
  // The copy supplies the terminating NUL inet_pton needs, which a string_view does not promise.
  std::string h(strip_brackets(host));
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Socket connect_tcp(const std::string& host, int port, Millis timeout) {
  std::string name(strip_brackets(host));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw NetworkError("cannot resolve " + name + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string error = "no address";
  bool timed_out = false;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Addresses are tried in resolver order, each with the full time-out: three silent ones at 10
    // s take about 30 s, name resolution not counted.
    int fd = _connect_one(ai, timeout, error);
    if (fd >= 0) return Socket(fd);
    timed_out = timed_out || fd == -2;
  }
  std::string what = "cannot connect to " + name + ":" + service + ": " + error;
  // One timed-out address is enough for TimeoutError, though the text carries the last address's
  // error.
  if (timed_out) throw TimeoutError(what);
  throw NetworkError(what);
}

}  // namespace velmo::mail
