// A TCP relay on 127.0.0.1 in front of a real server, for cutting a client's
// connection in the middle of its work: every accepted connection is forwarded
// to the target; once the bytes sent from the server to the clients reach the
// cut threshold, the relay closes that connection at once (the client sees a
// dropped connection, as when a provider cuts a busy session). Later
// connections pass untouched unless a new threshold is armed.
//
// Threads: one accept thread and one thread per connection; the destructor
// closes everything and joins them.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::test {

class TcpRelay {
 public:
  TcpRelay(std::string target_host, int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Cuts the next connection that carries `bytes` from the server (0: never).
  void cut_after(size_t server_bytes) { cut_after_ = server_bytes; }
  int connections() const { return connections_; }
  int cuts() const { return cuts_; }

 private:
  void _accept_loop();
  void _pump(int client, int server);

  std::string host_;
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> cut_after_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
  std::thread accept_;
};

}  // namespace velmo::test
