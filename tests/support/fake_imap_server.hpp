// A scripted IMAP peer for what a real server will not do on demand: drop the
// connection mid-literal, send garbage, hang, lie about literal sizes, flood,
// refuse commands. It accepts one connection on 127.0.0.1, speaks TLS with the
// test certificate (its names include localhost and imap.netease.test), and
// plays its script, one step per line:
//
//   "S: text"  send text + CRLF; "{tag}" stands for the tag of the last C: line
//   "R: text"  send text as it is (no CRLF added); "\r\n" escapes are expanded
//   "C: WORD"  read a client line and check that the command after its tag starts
//              with WORD; a synchronising literal {n} is accepted with "+ go ahead"
//   "CLOSE"    close the connection at once
//   "HANG"     say nothing until the client goes away
//   "FLOOD: text"  send text + CRLF again and again until the client goes away
//
// The script runs on its own thread; the destructor stops it.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.hpp"

namespace velmo::test {

class FakeImapServer {
 public:
  FakeImapServer(const TestEnv& env, std::vector<std::string> script);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  int port() const { return port_; }
  // Client lines received so far (literals not included).
  std::vector<std::string> received() const;
  // Empty, or where the client departed from the script.
  std::string mismatch() const;
  // Waits for the script to end (the client may still be connected).
  void wait();

 private:
  void _run(std::vector<std::string> script);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::string mismatch_;
  std::jthread thread_;
};

}  // namespace velmo::test
