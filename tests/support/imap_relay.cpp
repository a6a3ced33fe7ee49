/*
 * Accepts TLS clients on a loopback port and joins each to its own plain connection upstream, with
 * one worker thread per client. Client bytes go up untouched, while server bytes are gathered into
 * lines, rewritten and sent down, with literals copied by count. The acceptor, the workers and the
 * destructor share the list of open sockets under mu_. Shutdown depends on order: the acceptor
 * ends first, then the sockets are shut down to wake the workers, then those are joined.
 */
#include "support/imap_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace velmo::test {

struct ImapRelay::Tls {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
};

namespace {

bool _send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool _ssl_write_all(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int w = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// The announced size of a literal that ends the line ("{123}" or "{123+}"), or -1.
long _literal_size(const std::string& line) {
  if (line.empty() || line.back() != '}') return -1;
  size_t open = line.rfind('{');
  if (open == std::string::npos) return -1;
  std::string digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.pop_back();
  // At most nine digits are accepted, which keeps stol within even a 32-bit long. "{}" and "{12a}"
  // give -1.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return -1;
  return std::stol(digits);
}

}  // namespace

// "A1 OK [COPYUID 5 1 2] Done" becomes "A1 OK Done": the space after the bracket goes too. A code
// with no closing bracket stays, and ends the loop.
std::string ImapRelay::strip_copyuid(const std::string& line) {
  std::string out = line;
  for (size_t pos; (pos = out.find("[COPYUID ")) != std::string::npos;) {
    size_t end = out.find(']', pos);
    if (end == std::string::npos) break;
    if (end + 1 < out.size() && out[end + 1] == ' ') ++end;
    out.erase(pos, end - pos + 1);
  }
  return out;
}

ImapRelay::CutAfter ImapRelay::after_copies(int n) {
  struct Count {
    std::mutex mu;
    int copies = 0;
    bool armed = false;
  };
  // Shared, so that copies of the returned function keep one count.
  auto count = std::make_shared<Count>();
  return [count, n](const std::string& line) {
    std::lock_guard lock(count->mu);
    if (line.rfind("* ", 0) == 0) {
      // With n = 2 the second untagged COPYUID line arms the cut, and the next tagged line returns
      // true. Later ones never equal n again, so it cuts once.
      if (line.find("[COPYUID ") != std::string::npos && ++count->copies == n) count->armed = true;
      return false;
    }
    // The tagged completion of that command (continuation lines start "+").
    if (!count->armed || line.rfind("+", 0) == 0) return false;
    count->armed = false;
    return true;
  };
}

ImapRelay::ImapRelay(const TestEnv& env, Rewrite rewrite, CutAfter cut_after)
    : tls_(std::make_unique<Tls>()),
      rewrite_(std::move(rewrite)),
      cut_after_(std::move(cut_after)),
      upstream_port_(env.imaps_port() - 993 + 143) {
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), env.cert_chain().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), env.cert_key().c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("IMAP relay: cannot load the test certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("IMAP relay: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] { _accept_loop(); });
}

ImapRelay::~ImapRelay() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The lock is released before the joins, because each worker takes mu_ to clean up and would
    // otherwise deadlock.
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  ::close(listen_fd_);
}

void ImapRelay::_accept_loop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Holding mu_ here makes sure the socket is listed before its worker can erase it.
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { _serve(fd); });
  }
}

void ImapRelay::_serve(int client_fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), client_fd);
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  {
    std::lock_guard lock(mu_);
    fds_.push_back(up);
  }
  if (SSL_accept(ssl.get()) == 1 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string pending;  // server bytes not yet forwarded
    size_t literal = 0;   // literal bytes still to pass unchanged
    while (!stop_) {
      pollfd fds[2] = {{client_fd, POLLIN, 0}, {up, POLLIN, 0}};
      // Bytes already decrypted inside OpenSSL are invisible to poll, so they are checked first or
      // they could wait unread. The 200 ms limit lets the loop notice stop_.
      if (SSL_pending(ssl.get()) == 0 && ::poll(fds, 2, 200) <= 0) continue;
      if (SSL_pending(ssl.get()) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[8192];
        int r = SSL_read(ssl.get(), buf, sizeof buf);
        if (r <= 0 || !_send_all(up, buf, static_cast<size_t>(r))) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[8192];
        ssize_t r = ::recv(up, buf, sizeof buf, 0);
        if (r <= 0) break;
        pending.append(buf, static_cast<size_t>(r));
        std::string out;
        bool cut = false;
        for (;;) {
          // After "{5}", the bytes "a\r\nbc" pass as data although they contain a line break. If
          // fewer have arrived, the remaining count carries over to the next recv.
          if (literal > 0) {
            size_t n = std::min(literal, pending.size());
            out.append(pending, 0, n);
            pending.erase(0, n);
            literal -= n;
            if (literal > 0) break;
          }
          size_t nl = pending.find("\r\n");
          if (nl == std::string::npos) break;
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 2);
          long size = _literal_size(line);
          // A line announcing a literal is never rewritten, so its size still matches the bytes
          // that follow.
          out += (size >= 0 ? line : rewrite_(line)) + "\r\n";
          if (size > 0) literal = static_cast<size_t>(size);
          // The test sees the line as received, not the rewritten one. Anything after it in
          // pending is dropped.
          if (cut_after_ && cut_after_(line)) {
            cut = true;
            break;
          }
        }
        // Written before the cut is acted on, so the client still gets the line that triggered it.
        if (!out.empty() && !_ssl_write_all(ssl.get(), out)) break;
        if (cut) break;
      }
    }
  }
  // Closing and erasing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lock(mu_);
  ::shutdown(client_fd, SHUT_RDWR);
  ::shutdown(up, SHUT_RDWR);
  ::close(up);
  ::close(client_fd);
  std::erase(fds_, up);
  std::erase(fds_, client_fd);
}

}  // namespace velmo::test
