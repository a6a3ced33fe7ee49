// A stand-in for an OAuth provider's token endpoint on 127.0.0.1 over HTTPS
// (RFC 6749 section 3.2): it records each form-encoded POST and answers from a
// queue of scripted replies (JSON, an HTML error page, a delayed answer). When
// the queue is empty it issues a fresh access token, as a provider would.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace velmo::test {

struct TokenReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // held before answering (a slow endpoint)
};

class FakeTokenServer {
 public:
  FakeTokenServer(const std::filesystem::path& cert_chain, const std::filesystem::path& key);
  ~FakeTokenServer();
  FakeTokenServer(const FakeTokenServer&) = delete;
  FakeTokenServer& operator=(const FakeTokenServer&) = delete;

  int port() const { return port_; }
  // https://{host}:{port}/token
  std::string url(const std::string& host = "127.0.0.1") const;
  void push(TokenReply reply);
  // The decoded form fields of each request so far.
  std::vector<std::map<std::string, std::string>> requests() const;

 private:
  mutable std::mutex mu_;
  std::deque<TokenReply> queue_;
  std::vector<std::map<std::string, std::string>> requests_;
  int issued_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmo::test
