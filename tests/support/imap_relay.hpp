// A TLS relay in front of the test Dovecot that rewrites what the server says,
// for server behaviour Dovecot has no switch for (such as leaving out the
// COPYUID code of RFC 4315 after MOVE and COPY). Clients connect to it with
// implicit TLS (the test certificate, names localhost and 127.0.0.1); it talks
// plain IMAP to Dovecot's non-TLS port and passes every server line through
// `rewrite` (literal data passes unchanged). Any number of connections, each on
// its own thread; the destructor ends them.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.hpp"

namespace velmo::test {

class ImapRelay {
 public:
  using Rewrite = std::function<std::string(const std::string& line)>;  // a line without its CRLF
  // Asked about every server line (as received); true cuts the connection
  // right after that line was passed on, as a provider ending a busy session.
  using CutAfter = std::function<bool(const std::string& line)>;

  ImapRelay(const TestEnv& env, Rewrite rewrite, CutAfter cut_after = {});
  ~ImapRelay();
  ImapRelay(const ImapRelay&) = delete;
  ImapRelay& operator=(const ImapRelay&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

  // Removes every "[COPYUID ...]" response code.
  static std::string strip_copyuid(const std::string& line);
  // Passes every line unchanged.
  static std::string unchanged(const std::string& line) { return line; }
  // Cuts after the tagged completion of the `n`th command that reported
  // COPYUID (a MOVE or COPY), over all connections.
  static CutAfter after_copies(int n);

 private:
  void _accept_loop();
  void _serve(int client_fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  Rewrite rewrite_;
  CutAfter cut_after_;
  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace velmo::test
