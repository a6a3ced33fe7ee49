// Header forms seen in real Chinese mail, read through parse_message: folded
// and cut encoded words, unclosed ones, unlabelled GBK/Big5 bytes, and text
// that went through a Latin-1 decode once.
#include <gtest/gtest.h>

#include "mail/header_decode.hpp"
#include "mail/mime.hpp"

using namespace velmo::mail;

namespace {

// Decodes whole raw messages with parse_message and compares subject, sender name and address
// lists with the expected text. Most forms are HeaderCase rows, which message() completes with a
// Content-Type line and a short body; the last test calls decode_undeclared directly. This subject
// serves two rows that break the same text in different places: between two encoded words, and
// inside the encoded text of a single word.
const std::string LONG_SUBJECT = "【紧急】明天上午 10 点评审会改到 3 号会议室，请所有项目组成员准时参加并带好材料";

struct HeaderCase {
  const char* name;
  std::string headers;       // header lines, CRLF-terminated
  std::string body_charset;  // of the text body, or empty
  std::string subject;       // expected
  std::string sender_name;   // expected
};

// Content-Type is appended straight after the row's headers, so a row without its final CRLF would
// fuse its last header with it.
std::string message(const HeaderCase& c) {
  // With no charset given the parameter is left out altogether, so the parser gets no hint for raw
  // bytes in the headers.
  std::string ct = c.body_charset.empty() ? "text/plain" : "text/plain; charset=" + c.body_charset;
  return c.headers + "Content-Type: " + ct + "\r\n\r\nbody\r\n";
}

}  // namespace

TEST(HeaderDecode, RealHeaderForms) {
  // In the first row neither encoded word holds the split character whole, so the bytes of both
  // have to be joined before the charset conversion. White space between two adjacent encoded
  // words is dropped, while spaces next to plain words stay, as the "Re: 你好世界 and more" row shows.
  const HeaderCase cases[] = {
      {"folded words, one character split across two of them",
       "Subject: =?gb2312?B?ob699Lyxob/D98zsyc/O5yAxMCC148bAyfO74bjEtQ==?=\r\n"
       "\t=?gb2312?B?vSAzILrFu+HS6crSo6zH68v509DP7sS/1+mzydSx17zKsbLOvNOyorT4usOyxMHP?=\r\n"
       "From: =?gb2312?B?zfXQocP3?= <wang@example.cn>\r\n",
       "", LONG_SUBJECT, "王小明"},
      {"encoded text cut by the fold inside one word",
       "Subject: =?gb2312?B?ob699Lyxob/D98zsyc/O5yAxMCC148bAyfO74bjE\r\n"
       " tb0gMyC6xbvh0unK0qOsx+vL+dPQz+7Ev9fps8nUsde8yrGyzrzTsqK0+LrDssTBzw==?=\r\n"
       "From: \"=?gb2312?B?zfXQ\r\n ocP3?=\" <wang@example.cn>\r\n",
       "", LONG_SUBJECT, "王小明"},
      {"unclosed Q word running over a fold",
       "Subject: =?gb2312?q?=B3=C2=B9=FA\r\n =C7=BF_\r\n"
       "From: =?gb2312?q?=B3=C2=B9=FA\r\n =C7=BF?= <chen@example.cn>\r\n",
       "", "陈国强", "陈国强"},
      {"name and address inside one encoded word",
       "Subject: x\r\nFrom: =?gb2312?q?=B3=C2=B9=FA=C7=BF_<hungmin@example.cn>?=\r\n", "", "x", "陈国强"},
      {"quoted-pair escapes inside a quoted encoded word",
       "Subject: x\r\nFrom: \"=?utf-8?Q?=E6=9C=B1=E5=87=A4\\=28zhufeng\\=29?=\"\r\n\t<zhu@example.cn>\r\n", "",
       "x", "朱凤(zhufeng)"},
      {"GB2312 label on a GBK-only character",
       "Subject: =?gb2312?B?1cWGtA==?=\r\nFrom: =?GB2312?B?1cWGtA==?= <z@example.cn>\r\n", "", "张喆", "张喆"},
      {"unlabelled Big5 bytes, body declares Big5",
       "Subject: \xA5x\xB9q\xB9q\xB6O\xB3q\xAA\xBE\r\nFrom: \"\xA5x\xB9q\" <bill@example.tw>\r\n", "big5",
       "台電電費通知", "台電"},
      {"unlabelled Big5 bytes, no hint: the detector decides",
       "Subject: [SLAT-talk] \xB9" "d\xC3\xFB" "6\xA4\xEB" "17\xA4\xE9\xB7s\xA4\xF9\xA4S\xA8\xEC\r\n"
       "From: list@example.tw\r\n",
       "", "[SLAT-talk] 鉅靡6月17日新片又到", "list@example.tw"},
      {"unlabelled GBK bytes",
       "Subject: \xC8\xAB\xD0\xC2\xD4\xAD\xD7\xB0\xBD\xF8\xBF\xDA\r\n"
       "From: \"\xCC\xA8\xCD\xE5\xF6\xCE\xC1\xFA\" <1234@example.com>\r\n",
       "gb2312", "全新原装进口", "台湾鑫龙"},
      {"Big5 read once as Latin-1 and sent as UTF-8",
       "Subject: 4d8119\xC2\xA1@(\xC2\xA4j\xC2\xB8\xC3\x89\xC2\xAAw\xC3\x84\xC3\x91\xC2\xB1M\xC2\xBD\xC3\xA6)\r\n"
       "From: x@example.tw\r\n",
       "big5", "4d8119　(大補泡麵專賣)", "x@example.tw"},
      {"Latin-1 text stays Latin-1",
       "Subject: =?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?=\r\nFrom: J\xC3\xBCrgen <j@example.de>\r\n", "",
       "Grüße aus Köln", "Jürgen"},
      {"plain words around encoded ones keep their spaces",
       "Subject: Re: =?utf-8?B?5L2g5aW9?= =?utf-8?B?5LiW55WM?= and more\r\nFrom: a@example.org\r\n", "",
       "Re: 你好世界 and more", "a@example.org"},
  };
  for (const auto& c : cases) {
    ParsedMessage m = parse_message(message(c));
    EXPECT_EQ(m.subject, c.subject) << c.name;
    EXPECT_EQ(m.sender_name, c.sender_name) << c.name;
  }
}

TEST(HeaderDecode, AddressListsStayWhole) {
  // The list must be cut into addresses before the words are decoded: "Li=2C_Si" decodes to a name
  // with a comma, which would otherwise look like a separator. The second To name is also folded
  // in the middle of its encoded text.
  ParsedMessage m = parse_message(
      "From: a@example.cn\r\n"
      "To: \"=?gb2312?B?1cXI/Q==?=\" <z@example.cn>, =?gb2312?B?wO7L\r\n xA==?= <l@example.cn>\r\n"
      "Cc: =?utf-8?Q?Li=2C_Si?= <li@example.cn>, \"\xCD\xF5\xCE\xE5\" <w@example.cn>\r\n"
      "\r\nbody\r\n");
  EXPECT_EQ(m.recipients, (std::vector<std::string>{"张三 <z@example.cn>", "李四 <l@example.cn>"}));
  // The decoded name with a comma comes back in quotes, so the string still reads as one address.
  EXPECT_EQ(m.cc, (std::vector<std::string>{"\"Li, Si\" <li@example.cn>", "王五 <w@example.cn>"}));
}

// Uses the bytes of the "body declares Big5" row, but passes a hint that is wrong for them.
TEST(HeaderDecode, NeverPrefersPrivateUseCharacters) {
  // Big5 bytes that GB18030 also reads, into private-use characters: the
  // body's GB2312 label must not win over a clean Big5 reading.
  EXPECT_EQ(decode_undeclared("\xA5x\xB9q\xB9q\xB6O\xB3q\xAA\xBE", "gb2312"), "台電電費通知");
}
