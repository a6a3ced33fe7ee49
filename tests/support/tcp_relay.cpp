/*
 * Forwards loopback connections to a target server and can cut one after a set number of server
 * bytes. The constructor binds a port and starts the accept thread, which dials the target for a
 * new client and gives the pair of sockets to a pump thread. The threads share the descriptor and
 * pump lists under mu_, while the threshold, the counters and the stop flag are atomics that the
 * test may use at any time.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "mail/socket.hpp"

namespace velmo::test {

TcpRelay::TcpRelay(std::string target_host, int target_port) : host_(std::move(target_host)), target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connections the relay closes first leave TIME_WAIT on its port; with this
  // (inherited by them) a test can take the port over once the relay is gone.
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind failed");
  }
  // sin_port was left at zero, so the kernel chose the port; getsockname() tells which one.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_ = std::thread([this] { _accept_loop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Joined before the lists are walked, so that no new pump or descriptor can be added meanwhile.
  accept_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pumps_) t.join();
  // Closed only after the pumps have ended, because a closed descriptor number could be reused
  // while a pump still polls it.
  for (int fd : fds_) ::close(fd);
}

void TcpRelay::_accept_loop() {
  for (;;) {
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    if (stopping_) {
      ::close(client);
      return;
    }
    int server = -1;
    try {
      // release() takes the descriptor out of the temporary socket object, as the pump needs it
      // long after this statement.
      server = mail::connect_tcp(host_, target_port_, std::chrono::milliseconds(5000)).release();
    } catch (const std::exception&) {
      ::close(client);
      continue;
    }
    // Blocking from here on: the pump sends whole buffers.
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL, 0) & ~O_NONBLOCK);
    ++connections_;
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    pumps_.emplace_back([this, client, server] { _pump(client, server); });
  }
}

void TcpRelay::_pump(int client, int server) {
  size_t from_server = 0;
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The 200 ms time-out lets an idle pump notice stopping_; both revents are then zero and the
    // loop simply goes round.
    if (::poll(p, 2, 200) < 0) break;
    if (stopping_) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      int to = i == 0 ? server : client;
      if (i == 1) {
        from_server += static_cast<size_t>(n);
        // The count runs from the start of this connection, even while no limit is armed. The
        // chunk that reaches the limit is not forwarded: with a limit of 1000 and two reads of 600
        // bytes, the client gets the first 600 only.
        size_t limit = cut_after_;
        if (limit && from_server >= limit) {
          cut_after_ = 0;
          ++cuts_;
          closed = true;
          break;
        }
      }
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
    }
    if (closed) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace velmo::test
