// The scripted release feed: two httplib HTTPS routes over a release the test sets.
#include "support/fake_release_feed.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace velmo::test {

// Routes are registered and the port is bound before the listening thread starts, so port_ is
// already set when a handler builds URLs. The constructor returns once the server runs, and a test
// can connect at once.
FakeReleaseFeed::FakeReleaseFeed(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("fake release feed: bad certificate");
  server_->Get("/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Counted before the raw check, so raw replies count too.
    ++feed_requests_;
    if (raw_) {
      res.status = raw_->first;
      res.set_content(raw_->second, "application/json");
      return;
    }
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& a : assets_) {
      // base_url() reads port_ and takes no lock, so calling it while mu_ is held cannot deadlock.
      nlohmann::json j = {{"name", a.name},
                          {"browser_download_url", a.url.empty() ? base_url() + "/download/" + a.name : a.url}};
      if (a.digest) j["digest"] = *a.digest;
      assets.push_back(j);
    }
    nlohmann::json doc = {{"tag_name", tag_}, {"html_url", base_url() + "/releases/" + tag_}, {"assets", assets}};
    res.set_content(doc.dump(), "application/json");
  });
  server_->Get(R"(/download/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // A copy taken under the lock lets the file read and the transfer run unlocked, even if
    // set_release() replaces assets_ meanwhile.
    FeedAsset asset;
    {
      std::lock_guard lock(mu_);
      // Requests for unknown names, answered 404, are counted as well.
      ++asset_requests_;
      auto it = std::find_if(assets_.begin(), assets_.end(), [&](const FeedAsset& a) { return a.name == req.matches[1]; });
      if (it == assets_.end()) {
        res.status = 404;
        return;
      }
      asset = *it;
    }
    // The content provider runs after this handler has returned, so the lambda shares ownership of
    // the bytes.
    auto bytes = std::make_shared<std::string>(asset.content);
    if (!asset.file.empty()) {
      std::ifstream in(asset.file, std::ios::binary);
      bytes->assign(std::istreambuf_iterator<char>(in), {});
    }
    // With 10 bytes and cut_midway set, limit is 5 while the announced length stays 10; the call
    // at offset 5 returns false.
    size_t limit = asset.cut_midway ? bytes->size() / 2 : bytes->size();
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [bytes, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= limit) return false;  // drops the connection
                               size_t n = std::min({length, limit - offset, size_t(1) << 16});
                               sink.write(bytes->data() + offset, n);
                               return true;
                             });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake release feed: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeReleaseFeed::~FakeReleaseFeed() {
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeReleaseFeed::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeReleaseFeed::feed_url() const { return base_url() + "/releases/latest"; }

void FakeReleaseFeed::set_release(const std::string& tag, std::vector<FeedAsset> assets) {
  std::lock_guard lock(mu_);
  // A raw reply takes precedence in the feed handler, so it must go before the new release can
  // show.
  raw_.reset();
  tag_ = tag;
  assets_ = std::move(assets);
}

// Overrides the feed document only: assets set earlier can still be downloaded.
void FakeReleaseFeed::set_raw(int status, std::string body) {
  std::lock_guard lock(mu_);
  raw_ = std::make_pair(status, std::move(body));
}

int FakeReleaseFeed::feed_requests() const {
  std::lock_guard lock(mu_);
  return feed_requests_;
}

int FakeReleaseFeed::asset_requests() const {
  std::lock_guard lock(mu_);
  return asset_requests_;
}

std::string sha256_digest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  // High nibble first, so byte 0x3f becomes "3f"; the 32 bytes of SHA-256 give 64 digits after the
  // prefix.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

}  // namespace velmo::test
