// A release feed on 127.0.0.1 over HTTPS, shaped like the code host's
// latest-release document: GET /releases/latest answers the release set by
// the test (or a raw status and body), and GET /download/<name> serves each
// asset's bytes, optionally cut off half way with the full length announced,
// as a dropped connection looks to the client.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace velmo::test {

struct FeedAsset {
  std::string name;
  std::string content;              // the bytes served, unless `file` is set
  std::filesystem::path file;       // serve this file's bytes instead
  std::optional<std::string> digest;  // the published "digest" member; absent when nothing
  bool cut_midway = false;          // send half the bytes, then drop the connection
  std::string url;                  // browser_download_url; empty: this server's /download/<name>
};

class FakeReleaseFeed {
 public:
  FakeReleaseFeed(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~FakeReleaseFeed();
  FakeReleaseFeed(const FakeReleaseFeed&) = delete;
  FakeReleaseFeed& operator=(const FakeReleaseFeed&) = delete;

  std::string feed_url() const;  // https://127.0.0.1:{port}/releases/latest
  std::string base_url() const;
  void set_release(const std::string& tag, std::vector<FeedAsset> assets);
  void set_raw(int status, std::string body);
  int feed_requests() const;
  int asset_requests() const;

 private:
  mutable std::mutex mu_;
  std::string tag_;
  std::vector<FeedAsset> assets_;
  std::optional<std::pair<int, std::string>> raw_;
  int feed_requests_ = 0;
  int asset_requests_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// "sha256:<hex>" of the bytes.
std::string sha256_digest(const std::string& bytes);

}  // namespace velmo::test
