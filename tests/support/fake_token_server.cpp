// The scripted token endpoint: one httplib HTTPS route that records the form
// and answers from the queue.
#include "support/fake_token_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace velmo::test {

FakeTokenServer::FakeTokenServer(const std::filesystem::path& cert_chain, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert_chain.c_str(), key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("fake token server: bad certificate");
  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> form;
    // A field sent more than once keeps its last value.
    for (const auto& [k, v] : req.params) form[k] = v;
    TokenReply reply;
    {
      std::lock_guard lock(mu_);
      // Recorded before any delay, so a test can see the request while its answer is still held
      // back.
      requests_.push_back(form);
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else {
        // Only an empty queue advances the counter: the first such answer carries "fresh-1",
        // however many scripted replies went before.
        ++issued_;
        reply.body = R"({"access_token":"fresh-)" + std::to_string(issued_) +
                     R"(","token_type":"Bearer","expires_in":3600})";
      }
    }
    // Sleeping after the lock is released keeps push(), requests() and other token requests from
    // waiting on a slow reply.
    if (reply.delay.count()) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake token server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTokenServer::~FakeTokenServer() {
  // The join needs stop() first, and it must finish before the members used by the handler are
  // destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeTokenServer::url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/token";
}

void FakeTokenServer::push(TokenReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<std::map<std::string, std::string>> FakeTokenServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace velmo::test
