/*
 * Drives the self-update from release feed to swapped executable, with a small shell script
 * standing in for the running program. A test sets a release on the local feed, calls
 * run_apply_worker on that script, then compares the stored apply state, the script's bytes and
 * the files left beside it. The start-up path is covered by finish_pending_swap, which picks up
 * from the stored state and the download file. That state persists between calls within a test, so
 * cases run in sequence over the same data directory.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "unit/update/feed_fixture.hpp"
#include "update/apply.hpp"
#include "update/apply_state.hpp"
#include "update/digest.hpp"
#include "update/swap.hpp"
#include "util/config.hpp"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

const std::string OLD_BODY = "#!/bin/sh\necho old\n";
const std::string NEW_BODY = "#!/bin/sh\necho new build 99\n";

// A stand-in for the running executable in a directory of the test's own.
class UpdateApply : public test::FeedTest {
 protected:
  // The base SetUp goes first because it prepares the data directory and the feed. The 0755 mode
  // set here is what the swap test later expects on the new file.
  void SetUp() override {
    FeedTest::SetUp();
    exe_ = bin_.path() / "velmo";
    test::write_text(exe_, OLD_BODY);
    fs::permissions(exe_, fs::perms(0755));
  }
  const fs::path& exe() const { return exe_; }
  Json state() { return update::read_apply_state(); }
  std::string asset_name() { return update::platform_asset_name().value_or("none"); }
  // A release v99.0.0 whose asset is NEW_BODY with the given changes.
  test::FeedAsset asset(std::optional<std::string> digest) {
    return test::FeedAsset{asset_name(), NEW_BODY, {}, std::move(digest)};
  }
  // Checks the executable's bytes and both places where an attempt could leave a file: the
  // download path and the .tmp staging copy beside the executable.
  void expect_untouched(const std::string& why) {
    EXPECT_EQ(test::read_text(exe_), OLD_BODY) << why;
    EXPECT_FALSE(fs::exists(update::download_path())) << why;
    EXPECT_FALSE(fs::exists(exe_.string() + ".tmp")) << why;
  }

 private:
  test::TempDir bin_;
  fs::path exe_;
};

}  // namespace

// Covers two quiet outcomes, where the tag is not a newer version and the phase stays idle, and
// the failures, which must record an error.
TEST_F(UpdateApply, RefusedOrFailedUpdatesLeaveTheExecutableAlone) {
  std::string good = test::sha256_digest(NEW_BODY);
  // Drops the seven characters of "sha256:" and raises only the hex digits, since a capital prefix
  // is refused in the table below. The unsigned char cast keeps toupper defined for any char
  // value.
  std::string upper_hex = "sha256:" + [&] {
    std::string h = good.substr(7);
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  struct Case {
    const char* why;
    std::string tag;
    std::vector<test::FeedAsset> assets;
    std::string phase;
    // Empty means no exact text is expected; a failed case then has only its message prefix
    // checked.
    std::string error;
    // Asset requests this case may add. Zero shows that the refusal came before any download, one
    // that the bytes were asked for and then rejected.
    int downloads;
  };
  auto cut = asset(good);
  cut.cut_midway = true;
  auto plain_http = asset(good);
  // The digest stays correct, so the address is the only thing wrong with this asset.
  plain_http.url = "http://127.0.0.1:1/velmo";
  auto other_platform = asset(good);
  other_platform.name = "velmo-plan9-x64";
  std::vector<Case> cases = {
      {"equal version", "v" + config::app_version(), {asset(good)}, "idle", "", 0},
      {"bogus tag", "nightly", {asset(good)}, "idle", "", 0},
      {"no digest", "v99.0.0", {asset(std::nullopt)}, "failed", "下载或校验失败: 缺少校验和，拒绝落位", 0},
      {"prefix in capitals", "v99.0.0", {asset("SHA256:" + good.substr(7))}, "failed",
       "下载或校验失败: 缺少校验和，拒绝落位", 0},
      {"tampered file", "v99.0.0", {asset(test::sha256_digest("other bytes"))}, "failed",
       "下载或校验失败: SHA256 校验不匹配", 1},
      {"cut midway", "v99.0.0", {cut}, "failed", "", 1},
      {"plain http asset", "v99.0.0", {plain_http}, "failed", "", 0},
      {"no asset for this platform", "v99.0.0", {other_platform}, "failed", "Release 资产缺失（" + asset_name() + "）", 0},
  };
  for (const auto& c : cases) {
    feed().set_release(c.tag, c.assets);
    // The feed's counter runs on through all cases, so each is judged by the difference.
    int before = feed().asset_requests();
    update::run_apply_worker(exe());
    Json s = state();
    EXPECT_EQ(s["phase"], c.phase) << c.why;
    if (!c.error.empty()) EXPECT_EQ(s["error"], c.error) << c.why;
    // Reached by the cut download and the plain http asset. rfind with position 0 matches only at
    // the start, so this is a prefix test.
    if (c.phase == "failed" && c.error.empty()) {
      EXPECT_EQ(update::text_field(s, "error").rfind("下载或校验失败: ", 0), 0u) << c.why << ": " << s["error"];
    }
    EXPECT_EQ(feed().asset_requests() - before, c.downloads) << c.why;
    expect_untouched(c.why);
  }

  // The previous case left a different error in the state, so this message must have been written
  // by this run.
  feed().set_raw(503, "{}");
  update::run_apply_worker(exe());
  EXPECT_EQ(state()["error"], "无法获取 Release 信息（网络）");
  expect_untouched("feed down");

  // Upper-case hexadecimal is the same digest.
  feed().set_release("v99.0.0", {asset(upper_hex)});
  // Has to come last: this run replaces the executable, after which expect_untouched could no
  // longer hold.
  update::run_apply_worker(exe());
  EXPECT_EQ(state()["phase"], "ready");
}

TEST_F(UpdateApply, VerifiedDownloadIsSwappedInAndAnnounced) {
  feed().set_release("v99.0.0", {asset(test::sha256_digest(NEW_BODY))});
  update::run_apply_worker(exe());
  Json s = state();
  EXPECT_EQ(s["phase"], "ready");
  EXPECT_EQ(s["progress"], 100);
  EXPECT_EQ(s["staged_version"], "99.0.0");
  // The pending version keeps the tag's leading v, while the staged version above is stored
  // without it.
  EXPECT_EQ(s["pending_version"], "v99.0.0");
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(test::read_text(exe()), NEW_BODY);
  // The replaced program stays beside the new one as .old until a later start clears it.
  EXPECT_EQ(test::read_text(exe().string() + ".old"), OLD_BODY);
  EXPECT_EQ(fs::status(exe()).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(update::download_path()));
  EXPECT_EQ(update_notifications("v99.0.0"), 1);
  auto title = db::get_conn().all("SELECT title FROM notifications WHERE ref_id = 'v99.0.0'")[0].text("title");
  EXPECT_EQ(title, "新版本 v99.0.0 已就绪");

  // The restart of the old version finds the ready state still pending and
  // removes the .old file left from the swap.
  update::finish_pending_swap(exe(), "binary");
  EXPECT_FALSE(fs::exists(exe().string() + ".old"));
  EXPECT_EQ(state()["phase"], "ready");
}

// The .tmp path becomes a directory with a child, so it can neither be opened as a file nor be
// deleted by a plain non-recursive remove.
TEST_F(UpdateApply, FailedSwapRestoresTheRunningVersion) {
  // Something in the way of the staging copy: the swap fails before touching the executable.
  fs::create_directories(exe().string() + ".tmp/blocker");
  feed().set_release("v99.0.0", {asset(test::sha256_digest(NEW_BODY))});
  update::run_apply_worker(exe());
  EXPECT_EQ(update::text_field(state(), "error").rfind("换身失败: ", 0), 0u) << state()["error"];
  EXPECT_EQ(test::read_text(exe()), OLD_BODY);
  // A verified download is removed even when the swap fails.
  EXPECT_FALSE(fs::exists(update::download_path()));
}

// Each case writes by hand what a process that died while downloading would leave, then runs the
// start-up step. The recorded digest separates a full file from a partial one: the first 10 bytes
// of NEW_BODY do not hash to it.
TEST_F(UpdateApply, StartUpFinishesOrCleansAnInterruptedUpdate) {
  std::string good = test::sha256_digest(NEW_BODY);
  struct Case {
    const char* why;
    std::optional<std::string> file;  // what the dead process left in update/velmo.new
    std::string pending;
    std::string phase;
    std::string body_after;
  } cases[] = {
      {"partial download", NEW_BODY.substr(0, 10), "v99.0.0", "failed", OLD_BODY},
      {"complete download", NEW_BODY, "v99.0.0", "ready", NEW_BODY},
      {"no file", std::nullopt, "v99.0.0", "idle", OLD_BODY},
      {"not newer", NEW_BODY, "v0.0.1", "idle", OLD_BODY},
  };
  for (const auto& c : cases) {
    // Reset per case, because the complete download replaces the executable with NEW_BODY.
    test::write_text(exe(), OLD_BODY);
    fs::remove(update::download_path());
    if (c.file) test::write_text(update::download_path(), *c.file);
    // For v0.0.1 the file matches its digest, yet it is deleted unused because that version is not
    // newer than the running one.
    update::merge_apply_state(Json{{"phase", "downloading"}, {"pending_version", c.pending}, {"digest", good}});
    update::finish_pending_swap(exe(), "binary");
    Json s = state();
    EXPECT_EQ(s["phase"], c.phase) << c.why;
    if (c.phase == "failed") EXPECT_EQ(s["error"], "启动时完成换身失败，已还原") << c.why;
    EXPECT_EQ(test::read_text(exe()), c.body_after) << c.why;
    EXPECT_FALSE(fs::exists(update::download_path())) << c.why;
  }
}

TEST_F(UpdateApply, StateAnswerAndChannelRefusal) {
  update::merge_apply_state(Json{{"phase", "ready"}, {"staged_version", config::app_version()}});
  Json s = update::get_apply_state();  // the staged version runs already: settled
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_TRUE(s["staged_version"].is_null());
  EXPECT_EQ(s["current_version"], config::app_version());
  // The test program runs inside its source checkout.
  EXPECT_EQ(s["channel"], "source");
  EXPECT_EQ(s["can_self_update"], false);
  // The source channel is refused up front, and the answer carries the command to run instead.
  Json r = update::start_apply();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "渠道 source 不支持应用内更新，请执行: git pull && cmake --build build");
}
