// Fetching and reading the latest-release document.
#include "update/release_feed.hpp"

#include "db/settings.hpp"
#include "util/config.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace velmo::update {
namespace {

bool _https(std::string_view url) { return text::lower_ascii(url.substr(0, 8)) == "https://"; }

#ifdef VELMO_RELEASE_REPO
constexpr std::string_view RELEASE_REPO = VELMO_RELEASE_REPO;
#else
// The empty name makes both functions below return an empty address unless the setting supplies a
// feed.
constexpr std::string_view RELEASE_REPO;
#endif

}  // namespace

std::string user_agent_header() { return "User-Agent: Velmo/" + config::app_version(); }

std::string feed_url() {
  Json v = db::get_setting(FEED_URL_SETTING, nullptr);
  if (v.is_string()) {
    std::string url(text::trim(v.get<std::string>()));
    // An address that is not https is passed over, and the build's own repository is used instead.
    if (_https(url)) return url;
  }
  if (RELEASE_REPO.empty()) return {};
  return "https://api.github.com/repos/" + std::string(RELEASE_REPO) + "/releases/latest";
}

std::string fallback_release_page() {
  if (RELEASE_REPO.empty()) return {};
  return "https://github.com/" + std::string(RELEASE_REPO) + "/releases/latest";
}

std::optional<Release> fetch_latest_release(const FeedTimeouts& timeouts) {
  httpclient::Options o;
  o.timeout = timeouts.total;
  o.connect_timeout = timeouts.connect;
  // 4 << 20 is 4194304 bytes, or 4 MiB, as the limit for the answer's body.
  o.max_body = 4u << 20;
  o.headers = {user_agent_header(), "Accept: application/vnd.github+json"};
  std::string url = feed_url();
  if (url.empty()) return std::nullopt;
  auto res = httpclient::get(url, o);
  if (!res.ok || res.status != 200) return std::nullopt;
  auto doc = parse_json(res.body);
  // value() and the lookup of "assets" below rely on this test, since value() throws on anything
  // but an object.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto tag = doc->value("tag_name", Json(nullptr));
  if (!tag.is_string()) return std::nullopt;
  Release r;
  // The text is trimmed but not checked: a tag such as "nightly" is returned too, so callers must
  // run parse_version before trusting it as a version.
  r.tag = std::string(text::trim(tag.get<std::string>()));
  auto page = doc->value("html_url", Json(nullptr));
  // The page is shown to the user and put into a notification: a web address only.
  r.page_url = page.is_string() && _https(page.get<std::string>()) ? page.get<std::string>() : fallback_release_page();
  // A release without a usable asset list is still returned, with an empty array; the version
  // check needs only the tag and page.
  if (auto it = doc->find("assets"); it != doc->end() && it->is_array()) r.assets = *it;
  return r;
}

}  // namespace velmo::update
