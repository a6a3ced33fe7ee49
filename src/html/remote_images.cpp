// Counting remote images in a raw body at sync time, with no parse: the matches
// of <img[^>]+src=["']https?:// (case-insensitive, non-overlapping), found in
// linear time. The regular expression's greedy [^>]+ takes the last src= before
// the tag's first '>', so that is the one whose end the next search starts from.
#include <algorithm>
#include <vector>

#include "html/mail_html.hpp"
#include "util/text.hpp"

namespace velmo::html {

int count_remote_images(std::string_view raw) {
  std::string s = text::lower_ascii(raw);
  // Start and end of every src="http(s):// in the body.
  std::vector<std::pair<size_t, size_t>> sources;
  for (size_t k = s.find("src="); k != std::string::npos; k = s.find("src=", k + 1)) {
    size_t q = k + 4;
    if (q >= s.size() || (s[q] != '"' && s[q] != '\'')) continue;
    std::string_view rest = std::string_view(s).substr(q + 1);
    if (rest.starts_with("http://")) {
      sources.emplace_back(k, q + 1 + 7);
    } else if (rest.starts_with("https://")) {
      sources.emplace_back(k, q + 1 + 8);
    }
  }
  int count = 0;
  size_t pos = 0;
  for (size_t i = s.find("<img", pos); i != std::string::npos; i = s.find("<img", pos)) {
    size_t gt = s.find('>', i + 4);
    if (gt == std::string::npos) gt = s.size();
    // The last source starting in [i + 5, gt): at least one character after "<img".
    auto it = std::lower_bound(sources.begin(), sources.end(), std::make_pair(gt, size_t{0}));
    if (it != sources.begin() && std::prev(it)->first >= i + 5) {
      ++count;
      pos = std::prev(it)->second;
    } else {
      pos = i + 1;
    }
  }
  return count;
}

}  // namespace velmo::html
