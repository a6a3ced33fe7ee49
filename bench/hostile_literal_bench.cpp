// Peak memory when a server answers a fetch with one huge literal: a scripted
// IMAP peer (in process, behind the same byte-stream interface the TLS
// connection implements) announces a message of N MB and streams it in 64 KB
// pieces; the real session, framer and parser take it in. Prints the peak
// resident size, the growth over the baseline and what was stored of it.
//
//   hostile_literal_bench [MB ...]     (default: 20 60 200)
//
// Each size runs in a child process so that one run's peak does not hide the next.
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mail/imap/client.hpp"
#include "mail/imap/session.hpp"
#include "util/log.hpp"

using namespace velmo::mail;
using namespace velmo::mail::imap;

namespace {

// Greets, then answers the first command (whatever it is) with one FETCH whose
// BODY[] literal is `size` bytes: a header, then lines of text.
class HugeLiteralPeer final : public ByteStream {
 public:
  explicit HugeLiteralPeer(size_t size) : size_(size) { pending_ = "* OK scripted peer ready\r\n"; }
  size_t read_some(char* buf, size_t n) override {
    if (pending_.empty() && answering_) _produce();
    if (pending_.empty()) return 0;
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  void write_all(std::string_view data) override {
    if (answering_ || data.find(' ') == std::string_view::npos) return;
    tag_ = std::string(data.substr(0, data.find(' ')));
    answering_ = true;
    std::string header = "From: a@b.test\r\nTo: c@d.test\r\nSubject: huge\r\nMessage-ID: <huge@b.test>\r\n\r\n";
    pending_ = "* 1 FETCH (UID 7 FLAGS () BODY[] {" + std::to_string(size_) + "}\r\n" + header;
    sent_ = header.size();
  }
  void set_timeout(Millis) override {}

 private:
  void _produce() {
    if (sent_ < size_) {
      static const std::string line = std::string(76, 'x') + "\r\n";
      size_t piece = std::min<size_t>(64 << 10, size_ - sent_);
      pending_.reserve(piece);
      while (pending_.size() + line.size() <= piece) pending_ += line;
      pending_.append(piece - pending_.size(), 'y');
      sent_ += piece;
      return;
    }
    if (!done_) {
      pending_ = ")\r\n" + tag_ + " OK done\r\n";
      done_ = true;
    }
  }
  size_t size_;
  size_t sent_ = 0;
  bool answering_ = false, done_ = false;
  std::string tag_, pending_;
};

long peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int run_one(size_t mb) {
  g_mime_init();
  velmo::log::set_console(false);
  long base = peak_kb();
  ImapSession session(std::make_unique<HugeLiteralPeer>(mb << 20));
  session.read_greeting();
  auto messages = fetch_uids_parsed(session, {7});
  long peak = peak_kb();
  size_t kept = 0;
  for (const auto& a : messages.empty() ? std::vector<ParsedAttachment>{} : messages[0].attachments) kept += a.payload.size();
  std::printf("%6zu MB literal: peak RSS %7.1f MB (+%7.1f MB over %5.1f MB at start); subject \"%s\", body %zu bytes%s\n",
              mb, peak / 1024.0, (peak - base) / 1024.0, base / 1024.0,
              messages.empty() ? "-" : messages[0].subject.c_str(),
              messages.empty() ? 0 : messages[0].body_text.size() + kept,
              !messages.empty() && messages[0].body_text.rfind("此邮件过大", 0) == 0 ? " (stored as a placeholder)" : "");
  std::fflush(stdout);  // the child ends with _exit, which flushes nothing
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {20, 60, 200};
  for (size_t mb : sizes) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) _exit(run_one(mb));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%6zu MB literal: run failed\n", mb);
  }
  return 0;
}
