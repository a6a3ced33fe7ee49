/*
 * Table-driven checks of three mail helpers: subject prefixes, server-name recognition and the
 * local-time date string, each called directly with no setup or shared state.
 */
#include <gtest/gtest.h>

#include "mail/imap/client.hpp"

using namespace velmo::mail::imap;

// Subjects are trimmed, and a mark counts only with a colon, ASCII or full-width: "re : x" passes
// unchanged, while "Re hello" becomes "Re: Re hello". Replies ignore forward marks and the
// reverse.
TEST(Subjects, ReplyAndForwardPrefixes) {
  struct Case {
    const char* subject;
    const char* reply;
    const char* forward;
  } cases[] = {
      {"", "Re:", "Fwd:"},
      {"   ", "Re:", "Fwd:"},
      {"hello", "Re: hello", "Fwd: hello"},
      {"  hello  ", "Re: hello", "Fwd: hello"},
      {"RE：hello", "RE：hello", "Fwd: RE：hello"},
      {"Re hello", "Re: Re hello", "Fwd: Re hello"},
      {"re : x", "re : x", "Fwd: re : x"},
      {"回复：会议", "回复：会议", "Fwd: 回复：会议"},
      {"答复: 会议", "答复: 会议", "Fwd: 答复: 会议"},
      {"Fwd: x", "Re: Fwd: x", "Fwd: x"},
      {"FW: x", "Re: FW: x", "FW: x"},
      {"fw：x", "Re: fw：x", "fw：x"},
      {"转发：x", "Re: 转发：x", "转发：x"},
      {"Fwdx: y", "Re: Fwdx: y", "Fwd: Fwdx: y"},
      {"Regarding: y", "Re: Regarding: y", "Fwd: Regarding: y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_subject(c.subject), c.reply) << c.subject;
    EXPECT_EQ(forward_subject(c.subject), c.forward) << c.subject;
  }
}

TEST(Subjects, NetEaseServersAreRecognised) {
  for (const char* h : {"imap.163.com", "IMAP.126.COM", "imap.yeah.net", "imap.netease.test", "imaphz.qiye.163.com"}) {
    EXPECT_TRUE(is_netease_server(h)) << h;
  }
  for (const char* h : {"imap.qq.com", "imap.gmail.com", "127.0.0.1"}) EXPECT_FALSE(is_netease_server(h)) << h;
}

TEST(Subjects, InternalDateCarriesTheLocalOffset) {
  std::string d = internal_date(std::chrono::system_clock::from_time_t(0));
  // "01-Jan-1970 08:00:00 +0800" in Beijing, "01-Jan-1970 00:00:00 +0000" in UTC.
  ASSERT_EQ(d.size(), 26u) << d;
  // Time 0 still falls on 31 December 1969 in zones west of UTC. Skipping the two day digits
  // leaves ten characters to compare.
  EXPECT_TRUE(d.substr(2, 10) == "-Jan-1970 " || d.substr(2, 10) == "-Dec-1969 ") << d;
  EXPECT_TRUE(d[21] == '+' || d[21] == '-') << d;
}
