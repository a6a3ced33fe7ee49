// A migrated data directory whose release feed setting points at a local HTTPS feed.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/fake_release_feed.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"
#include "update/release_feed.hpp"

namespace velmo::test {

// Base for the update tests. SetUp migrates first because the feed address is stored in the
// database, and sets SSL_CERT_FILE so that the feed's own certificate can be trusted.
class FeedTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    auto cert = make_localhost_cert(certs_.path());
    ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
    feed_ = std::make_unique<FakeReleaseFeed>(cert.cert, cert.key);
    db::set_setting(update::FEED_URL_SETTING, feed_->feed_url());
  }
  // Undoes SetUp in reverse: the feed goes before the data directory.
  void TearDown() override {
    feed_.reset();
    ::unsetenv("SSL_CERT_FILE");
    DataDirTest::TearDown();
  }
  long long update_notifications(const std::string& tag) {
    return db::get_conn()
        .scalar("SELECT COUNT(*) FROM notifications WHERE type = 'update' AND ref_id = ?", {tag})
        .value_or(0);
  }
  FakeReleaseFeed& feed() { return *feed_; }

 private:
  // Declared before feed_, so the certificate directory is destroyed after it.
  TempDir certs_;
  std::unique_ptr<FakeReleaseFeed> feed_;
};

}  // namespace velmo::test
