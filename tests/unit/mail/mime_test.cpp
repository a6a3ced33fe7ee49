// Parsing incoming mail: charsets, addresses, dates, bodies and attachments.
#include <gtest/gtest.h>

#include "mail/charset.hpp"
#include "mail/mime.hpp"
#include "util/text.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

const std::string MIXED =
    "From: =?big5?b?s6+kaqTl?= <chan@example.hk>\r\n"
    "To: Team: a@x.org, \"Li, Si\" <b@x.org>;, c@x.org\r\n"
    "Cc: d@x.org\r\n"
    "Subject: =?GB2312?B?vL62yLGouOY=?= =?UTF-8?Q?=E2=80=94_draft?=\r\n"
    "Date: Thu, 17 Sep 2026 22:31:05 +0800\r\n"
    "Message-ID: <m1@example.hk>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/related; boundary=\"rel\"\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=gb2312\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "1cWGtLXEsai45g==\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=big5\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>=BBO=C6W=B4=FA=B8=D5</p><img src=3D\"cid:logo@velmo\">\r\n"
    "--alt--\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <logo@velmo>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--rel--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename*0*=UTF-8''%E5%B9%B4%E5%BA%A6; filename*1*=%E5%90%88%E5%90%8C.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "raw\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--outer--\r\n";

}  // namespace

TEST(Mime, MultipartMessage) {
  ParsedMessage m = parse_message(MIXED);
  EXPECT_EQ(m.message_id, "<m1@example.hk>");
  EXPECT_EQ(m.subject, "季度报告— draft");
  EXPECT_EQ(m.sender_name, "陳大文");
  EXPECT_EQ(m.sender_email, "chan@example.hk");
  // Names stay with their addresses; one with a comma is quoted again.
  EXPECT_EQ(m.recipients, (std::vector<std::string>{"a@x.org", "\"Li, Si\" <b@x.org>", "c@x.org"}));
  EXPECT_EQ(m.cc, (std::vector<std::string>{"d@x.org"}));
  ASSERT_TRUE(m.date);
  EXPECT_EQ(m.date->offset_seconds, 8 * 3600);
  EXPECT_EQ(timeutil::format_iso_offset(m.date->utc, m.date->offset_seconds), "2026-09-17T22:31:05+08:00");
  EXPECT_EQ(m.body_text, "张喆的报告");  // 喆 exists in GBK only, not in GB2312
  EXPECT_EQ(m.body_html, "<p>臺灣測試</p><img src=\"cid:logo@velmo\">");

  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_EQ(m.attachments[0].filename, "attachment-0");
  EXPECT_EQ(m.attachments[0].content_type, "image/png");
  EXPECT_EQ(m.attachments[0].cid, "logo@velmo");
  EXPECT_EQ(m.attachments[0].payload, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(m.attachments[1].filename, "年度合同.pdf");
  EXPECT_EQ(m.attachments[1].payload, "%PDF-");
  EXPECT_FALSE(m.attachments[1].cid);
  EXPECT_EQ(m.attachments[2].filename, "attachment-2");
  EXPECT_EQ(m.attachments[2].content_type, "application/octet-stream");
  EXPECT_EQ(m.attachments[3].content_type, "message/rfc822");
  EXPECT_NE(m.attachments[3].payload.find("inner body"), std::string::npos);
}

TEST(Mime, CharsetsOfHeadersAndBodies) {
  struct Case {
    const char* name;
    std::string raw;
    const char* subject;
    const char* body;
  } cases[] = {
      {"raw GBK header, unlabelled GBK body",
       "Subject: \xBC\xBE\xB6\xC8\xB1\xA8\xB8\xE6\r\nFrom: a@b.c\r\n\r\n\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\r\n",
       "季度报告", "你好，世界\r\n"},
      {"raw UTF-8 header, us-ascii label on UTF-8 text",
       "Subject: 会议纪要\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n会议纪要\r\n", "会议纪要", "会议纪要\r\n"},
      {"ISO-2022-JP", "Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\r\nContent-Type: text/plain; charset=ISO-2022-JP\r\n\r\n"
                      "\x1b$BF|K\\8l$N%F%9%H\x1b(B\r\n",
       "日本語", "日本語のテスト\r\n"},
      {"unknown charset label falls back", "Subject: x\r\nContent-Type: text/plain; charset=x-unknown\r\n\r\ncaf\xE9\r\n", "x",
       "café\r\n"},
      {"Latin-1 label", "Subject: =?iso-8859-1?q?caf=E9?=\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n\x93q\x94\r\n",
       "café", "“q”\r\n"},
      {"no headers at all", "just text\r\n", "", ""},
  };
  for (const auto& c : cases) {
    ParsedMessage m = parse_message(c.raw);
    EXPECT_EQ(m.subject, c.subject) << c.name;
    EXPECT_EQ(m.body_text, c.body) << c.name;
  }
}

TEST(Mime, GarbageStaysValidUtf8) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131) & 0xff));
  for (const std::string& raw : {junk, "Subject: " + junk + "\r\n\r\n" + junk,
                                 "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + junk}) {
    ParsedMessage m = parse_message(raw);
    for (const std::string* s : {&m.subject, &m.sender_name, &m.sender_email, &m.body_text, &m.body_html,
                                 &m.message_id}) {
      EXPECT_TRUE(text::is_valid_utf8(*s));
    }
    for (const auto& a : m.attachments) EXPECT_TRUE(text::is_valid_utf8(a.filename));
  }
}

TEST(Mime, DeepNestingIsCut) {
  std::string raw = "Subject: deep\r\n";
  for (int i = 0; i < 200; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  }
  raw += "Content-Type: text/plain\r\n\r\nbottom\r\n";
  ParsedMessage m = parse_message(raw);
  EXPECT_EQ(m.subject, "deep");
  EXPECT_EQ(m.body_text, "");  // below the depth we walk
}

TEST(Charset, DecodeTextFallbacks) {
  EXPECT_EQ(decode_text("\xC4\xE3\xBA\xC3", ""), "你好");
  EXPECT_EQ(decode_text("\xC4\xE3\xBA\xC3", "gb2312"), "你好");
  EXPECT_EQ(decode_text("caf\xE9", ""), "café");
  EXPECT_EQ(decode_text(std::string("a\0b", 3), "utf-8"), "ab");
  EXPECT_EQ(iconv_charset_name("GB2312"), "GB18030");
  EXPECT_EQ(iconv_charset_name("big5"), "CP950");
  EXPECT_FALSE(convert_to_utf8("\xFF", "utf-8"));
}

TEST(Mime, HostileSizesAreCappedAndTheRestIsKept) {
  // 5,000 attachments, a megabyte subject and sender name, 5,000 recipients.
  std::string big(1 << 20, 'x');
  std::string to;
  for (int i = 0; i < 5000; ++i) to += (i ? ", " : "") + ("u" + std::to_string(i) + "@example.com");
  std::string raw = "Subject: 主题" + big + "\r\nFrom: \"" + big + "\" <a@example.com>\r\nTo: " + to +
                    "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n正文还在\r\n";
  for (int i = 0; i < 5000; ++i) {
    raw += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=f" +
           std::to_string(i) + ".bin\r\n\r\nx\r\n";
  }
  raw += "--b--\r\n";
  ParsedMessage m = parse_message(raw);
  EXPECT_EQ(m.attachments.size(), MAX_ATTACHMENTS);
  EXPECT_EQ(m.attachments.front().filename, "f0.bin");
  EXPECT_EQ(text::utf8_length(m.subject), MAX_HEADER_CHARS);
  EXPECT_EQ(m.subject.rfind("主题x", 0), 0u);
  EXPECT_TRUE(text::is_valid_utf8(m.subject));
  EXPECT_LE(text::utf8_length(m.sender_name), MAX_HEADER_CHARS);
  EXPECT_EQ(m.sender_email, "a@example.com");
  EXPECT_EQ(m.recipients.size(), MAX_ADDRESSES);
  EXPECT_EQ(m.recipients.front(), "u0@example.com");
  EXPECT_EQ(m.body_text, "正文还在");
}
