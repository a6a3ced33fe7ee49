/*
 * Plays a list of scripted steps to a single TLS client on a loopback port. The constructor loads
 * the certificate, binds and listens, then starts a thread whose _run() accepts the client and
 * works through the steps. Conn does the buffered reading and writing on that thread. Received
 * lines, the mismatch text and the client's descriptor are shared with the test's thread under
 * mu_.
 */
#include "support/fake_imap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmo::test {

struct FakeImapServer::Tls {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
};

namespace {

// Only a backslash followed by a lower-case r or n is converted, so IMAP flags such as "\Seen"
// pass through unchanged.
std::string _unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
      out.push_back(s[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string _replace_tag(std::string s, const std::string& tag) {
  for (size_t pos; (pos = s.find("{tag}")) != std::string::npos;) s.replace(pos, 5, tag);
  return s;
}

// Buffers what SSL_read returned beyond the current line, so pipelined commands and literal bytes
// that arrived early are found by the next read. The SSL object is borrowed and must outlive it.
class Conn {
 public:
  explicit Conn(SSL* ssl) : ssl_(ssl) {}
  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      int w = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  // One line without its CRLF; false when the client went away.
  bool read_line(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!_fill()) return false;
    }
  }
  // Discards exactly n bytes, which may already sit in the buffer, and leaves whatever follows
  // them for read_line.
  bool read_bytes(size_t n) {
    while (buf_.size() < n) {
      if (!_fill()) return false;
    }
    buf_.erase(0, n);
    return true;
  }

 private:
  bool _fill() {
    char tmp[4096];
    int r = SSL_read(ssl_, tmp, sizeof tmp);
    if (r <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(r));
    return true;
  }
  SSL* ssl_;
  std::string buf_;
};

}  // namespace

FakeImapServer::FakeImapServer(const TestEnv& env, std::vector<std::string> script) : tls_(std::make_unique<Tls>()) {
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), env.cert_chain().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), env.cert_key().c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake IMAP server: cannot load the test certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back after the
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake IMAP server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The thread comes last because _run() uses the TLS context and the listening socket at once.
  thread_ = std::jthread([this, s = std::move(script)]() mutable { _run(std::move(s)); });
}

FakeImapServer::~FakeImapServer() {
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down wakes a thread blocked in accept or in a read. conn_fd_ is -1 once
    // _run() has closed its descriptor, so a reused number is not hit. The listening socket is
    // closed only after the join.
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> FakeImapServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string FakeImapServer::mismatch() const {
  std::lock_guard lock(mu_);
  return mismatch_;
}

void FakeImapServer::wait() {
  if (thread_.joinable()) thread_.join();
}

void FakeImapServer::_run(std::vector<std::string> script) {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  {
    std::lock_guard lock(mu_);
    conn_fd_ = fd;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // Closes under the lock so that the destructor sees either an open descriptor or -1. SSL_free
  // does not close a descriptor given by SSL_set_fd. No TLS close alert is sent, so the client
  // sees a bare disconnect.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    conn_fd_ = -1;
  };
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  Conn conn(ssl.get());
  // Until the first client line, "{tag}" becomes "*", the prefix of an untagged response.
  std::string tag = "*";
  // A failed send ends the script without setting mismatch_, and a step of no known form is
  // skipped.
  for (const auto& step : script) {
    if (step.starts_with("S: ")) {
      if (!conn.send(_replace_tag(step.substr(3), tag) + "\r\n")) break;
    } else if (step.starts_with("R: ")) {
      if (!conn.send(_unescape(_replace_tag(step.substr(3), tag)))) break;
    } else if (step.starts_with("C: ")) {
      std::string line;
      if (!conn.read_line(line)) {
        std::lock_guard lock(mu_);
        mismatch_ = "client went away before: " + step;
        break;
      }
      // A synchronising literal: accept it and read the rest of the command.
      while (line.ends_with("}") && line.find('{') != std::string::npos && line.find("+}") == std::string::npos) {
        // For "A3 APPEND INBOX {5}" this reads 5 bytes and the rest of the command, and the line
        // is recorded as "A3 APPEND INBOX {5} <5 bytes>". A break here leaves only the inner loop,
        // so the partial line is still recorded and checked.
        size_t n = std::stoul(line.substr(line.rfind('{') + 1));
        conn.send("+ go ahead\r\n");
        if (!conn.read_bytes(n)) break;
        std::string more;
        if (!conn.read_line(more)) break;
        line += " <" + std::to_string(n) + " bytes>" + more;
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(line);
      }
      // A line without a space, such as "DONE", becomes the tag with an empty command. Only a bare
      // "C: " step matches it.
      auto sp = line.find(' ');
      tag = line.substr(0, sp);
      std::string command = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (!command.starts_with(step.substr(3))) {
        std::lock_guard lock(mu_);
        mismatch_ = "expected " + step.substr(3) + ", got: " + line;
        break;
      }
    } else if (step == "CLOSE") {
      break;
    } else if (step == "HANG") {
      std::string line;
      // Lines read here are thrown away and do not show up in received().
      while (conn.read_line(line)) {
      }
      break;
    } else if (step.starts_with("FLOOD: ")) {
      std::string line = step.substr(7) + "\r\n";
      std::string block;
      for (int i = 0; i < 256; ++i) block += line;
      while (conn.send(block)) {
      }
      break;
    }
  }
  finish();
}

}  // namespace velmo::test
