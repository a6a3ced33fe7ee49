// The release feed: the code host's "latest release" document. Its address is
// the setting `update_feed_url` (tests point it at a loopback server), else the
// repository the build was configured with (VELMO_RELEASE_REPO); a build
// without one checks nothing. Only https addresses are used, since the feed
// names the digests that vouch for downloaded code: whoever controls the feed
// controls what gets installed, so it is never a guessed default. One
// anonymous GET that carries nothing about the user.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmo::update {

inline constexpr const char* FEED_URL_SETTING = "update_feed_url";

struct Release {
  std::string tag;       // trimmed tag_name (callers check it is a version)
  std::string page_url;  // html_url, or the fallback page
  Json assets = Json::array();
};

struct FeedTimeouts {
  std::chrono::milliseconds total;
  std::chrono::milliseconds connect;
};
inline constexpr FeedTimeouts CHECK_TIMEOUTS{std::chrono::seconds(8), std::chrono::seconds(4)};
inline constexpr FeedTimeouts APPLY_TIMEOUTS{std::chrono::seconds(15), std::chrono::seconds(8)};

// The configured feed when it is an https address, else the build's own
// repository's feed; empty when there is neither.
std::string feed_url();
// The build's repository's latest-release page; empty without one.
std::string fallback_release_page();

// The latest release, or nothing without a feed, on a transport error, a status other than
// 200, a body that is not a JSON object or a tag_name that is not text.
std::optional<Release> fetch_latest_release(const FeedTimeouts& timeouts);

// "User-Agent: Velmo/{version}"
std::string user_agent_header();

}  // namespace velmo::update
