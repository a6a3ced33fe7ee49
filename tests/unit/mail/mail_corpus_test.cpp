// Real mail written by others (../shared/corpus/mail beside the source tree):
// every message parses without a crash, a hang or invalid UTF-8, and its
// Subject and sender name decode without losing text. Skipped with
// a message when the corpus is absent.
// The 15,000-message list archive (139 MB) is sampled, every SAMPLE_EVERY-th
// message, to keep the run short on a busy machine (all of it takes about 11 s
// under the sanitizers on an idle one, and VELMO_CORPUS_FULL=1 does that); the
// other two sets are parsed whole.
#include <fcntl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "mail/gmime_ptr.hpp"
#include "mail/mime.hpp"
#include "util/text.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

constexpr size_t SAMPLE_EVERY = 5;

// ../shared/corpus/mail from the source root; a checkout in a deeper working
// directory finds it further up.
std::filesystem::path corpus_dir() {
  std::filesystem::path root(VELMO_TEST_SOURCE_DIR);
  for (auto dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "shared" / "corpus" / "mail")) return dir / "shared" / "corpus" / "mail";
    if (dir == dir.parent_path()) break;
  }
  return root.parent_path() / "shared" / "corpus" / "mail";
}

// Streams the decompressed bytes of a .gz file to `sink` in pieces.
void gunzip(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink) {
  GError* err = nullptr;
  GPtr<GMimeStream> file(g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &err));
  ASSERT_TRUE(file) << path;
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(file.get()));
  GPtr<GMimeFilter> gz(g_mime_filter_gzip_new(GMIME_FILTER_GZIP_MODE_UNZIP, 0));
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), gz.get());
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = g_mime_stream_read(filtered.get(), buf.data(), buf.size());
    if (n <= 0) break;
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// Cuts mboxrd text into messages ("From " separator lines; ">From " unquoted once).
// Messages whose index `wanted` refuses are skipped without being copied.
class MboxSplitter {
 public:
  explicit MboxSplitter(std::function<void(const std::string&)> on_message,
                        std::function<bool(size_t)> wanted = [](size_t) { return true; })
      : on_message_(std::move(on_message)), wanted_(std::move(wanted)) {}
  void feed(std::string_view data) {
    pending_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending_).substr(start, nl + 1 - start));
    }
    pending_.erase(0, start);
  }
  void finish() {
    if (!pending_.empty()) line(pending_);
    _end_message();
  }
  size_t count() const { return count_; }

 private:
  void _end_message() {
    if (started_) {
      if (keep_) on_message_(message_);
      ++count_;
    }
    message_.clear();
  }
  void line(std::string_view l) {
    if (l.starts_with("From ") && (!started_ || previous_blank_)) {
      _end_message();
      started_ = true;
      keep_ = wanted_(count_);
      previous_blank_ = false;
      return;
    }
    previous_blank_ = l == "\n" || l == "\r\n";
    if (!keep_) return;
    std::string_view body = l;
    size_t q = 0;
    while (q < body.size() && body[q] == '>') ++q;
    if (q > 0 && body.substr(q).starts_with("From ")) body.remove_prefix(1);
    message_.append(body);
  }
  std::function<void(const std::string&)> on_message_;
  std::function<bool(size_t)> wanted_;
  std::string pending_;
  std::string message_;
  size_t count_ = 0;
  bool started_ = false;
  bool keep_ = true;
  bool previous_blank_ = true;
};

// Header text that lost something on the way: an encoded word left raw, or a
// replacement or private-use character where a charset was guessed wrong.
// (Characters the message itself carries do not count.)
std::string lost_text(const std::string& s, const std::string& raw) {
  static const std::regex ENCODED_WORD(R"(=\?[^?\s]+\?[bBqQ]\?)");
  if (std::regex_search(s, ENCODED_WORD)) return "raw encoded word";
  if (raw.find("\xEF\xBF\xBD") != std::string::npos) return {};
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
         b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xEF && b1 == 0xBF && b2 == 0xBD) return "replacement character";
    if (b0 == 0xEE || (b0 == 0xEF && b1 >= 0x80 && b1 <= 0xA3)) return "private-use character";
  }
  return {};
}

void expect_clean(const std::string& raw, const std::string& where) {
  ParsedMessage m = parse_message(raw);
  auto check = [&](const std::string& s, const char* field) {
    EXPECT_TRUE(text::is_valid_utf8(s)) << where << ": invalid UTF-8 in " << field;
  };
  for (const auto* field : {&m.subject, &m.sender_name}) {
    std::string lost = lost_text(*field, raw);
    EXPECT_TRUE(lost.empty()) << where << ": " << lost << " in \"" << *field << "\"";
  }
  check(m.message_id, "message_id");
  check(m.subject, "subject");
  check(m.sender_name, "sender_name");
  check(m.sender_email, "sender_email");
  check(m.body_text, "body_text");
  check(m.body_html, "body_html");
  for (const auto& r : m.recipients) check(r, "recipients");
  for (const auto& c : m.cc) check(c, "cc");
  for (const auto& a : m.attachments) {
    check(a.filename, "filename");
    check(a.content_type, "content_type");
    if (a.cid) check(*a.cid, "cid");
  }
}

// Parses every `every`-th message of an mbox.gz; returns how many it saw in all.
size_t parse_mbox(const std::filesystem::path& path, size_t every = 1) {
  size_t parsed = 0;
  MboxSplitter split([&](const std::string& raw) { expect_clean(raw, path.filename().string() + " #" +
                                                                         std::to_string(parsed++ * every)); },
                     [&](size_t index) { return index % every == 0; });
  gunzip(path, [&](std::string_view data) { split.feed(data); });
  split.finish();
  return split.count();
}

#define REQUIRE_CORPUS(file)                                                              \
  if (!std::filesystem::exists(corpus_dir() / (file)))                                    \
  GTEST_SKIP() << "mail corpus not found at " << (corpus_dir() / (file)) << "; skipped"

}  // namespace

TEST(MailCorpus, ChineseMessages) {
  REQUIRE_CORPUS("zh-wild-open.mbox.gz");
  EXPECT_EQ(parse_mbox(corpus_dir() / "zh-wild-open.mbox.gz"), 308u);
}

TEST(MailCorpus, ListArchive) {
  REQUIRE_CORPUS("linux-mips-15k.mbox.gz");
  size_t every = std::getenv("VELMO_CORPUS_FULL") ? 1 : SAMPLE_EVERY;
  EXPECT_EQ(parse_mbox(corpus_dir() / "linux-mips-15k.mbox.gz", every), 15000u);
}

TEST(MailCorpus, TrickyMime) {
  REQUIRE_CORPUS("tricky-mime.tar.gz");
  std::string tar;
  gunzip(corpus_dir() / "tricky-mime.tar.gz", [&](std::string_view d) { tar.append(d); });
  size_t files = 0;
  for (size_t pos = 0; pos + 512 <= tar.size();) {
    std::string_view header(tar.data() + pos, 512);
    if (header[0] == '\0') break;  // end of archive
    std::string name(header.substr(0, 100).data());
    size_t size = std::strtoull(std::string(header.substr(124, 12)).c_str(), nullptr, 8);
    char type = header[156];
    pos += 512;
    ASSERT_LE(pos + size, tar.size());
    if (type == '0' || type == '\0') {
      std::string content = tar.substr(pos, size);
      if (content.starts_with("From ")) {
        MboxSplitter split([&](const std::string& raw) { expect_clean(raw, name); });
        split.feed(content);
        split.finish();
      } else {
        expect_clean(content, name);
      }
      ++files;
    }
    pos += (size + 511) / 512 * 512;
  }
  EXPECT_GT(files, 1000u);
}
