// Outgoing messages: header order, Bcc handling, threading headers, structure.
#include <gtest/gtest.h>

#include "mail/mime.hpp"
#include "mail/mime_types.hpp"
#include "mail/smtp.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

// Builds messages and inspects them both as raw text and after parsing them back. build_message
// yields raw, the full copy that keeps Bcc, while wire() gives the text for the server without it,
// and envelope_recipients says who receives the mail. This helper returns the header block up to
// and including the CRLF of its last line, which header_names needs to find the end of each line.
std::string headers_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> out;
  std::string head = headers_of(raw);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    // Lines starting with a space or tab continue a folded header and carry no name of their own.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') out.push_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  return out;
}

}  // namespace

TEST(MessageBuilder, HeadersInOrderAndBccOnlyInTheCopy) {
  OutgoingMail mail;
  mail.to = {"张三 <zhang@example.com>", "b@example.com"};
  mail.cc = {"c@example.com"};
  mail.bcc = {"hidden@example.com"};
  mail.subject = "季度报告";
  mail.body_text = "你好";
  mail.in_reply_to = "<orig@example.com>";
  SentMessage m = build_message("me@velmo.test", mail);

  EXPECT_EQ(header_names(m.raw), (std::vector<std::string>{"From", "To", "Cc", "Bcc", "Subject", "Date", "Message-Id",
                                                           "In-Reply-To", "References", "MIME-Version",
                                                           "Content-Type", "Content-Transfer-Encoding"}));
  // The name and the address are searched for separately, the address in the whole message and not
  // just in its headers.
  EXPECT_EQ(headers_of(m.wire()).find("Bcc:"), std::string::npos);
  EXPECT_EQ(m.wire().find("hidden@example.com"), std::string::npos);
  EXPECT_EQ(m.envelope_recipients,
            (std::vector<std::string>{"zhang@example.com", "b@example.com", "c@example.com", "hidden@example.com"}));
  EXPECT_TRUE(m.message_id.ends_with("@velmo.test>")) << m.message_id;
  EXPECT_NE(m.raw.find("In-Reply-To: <orig@example.com>\r\n"), std::string::npos);
  // With only in_reply_to set, References repeats that one id.
  EXPECT_NE(m.raw.find("References: <orig@example.com>\r\n"), std::string::npos);
  // The copy for the server is the message with exactly the Bcc header cut out.
  EXPECT_EQ(header_names(m.wire()), (std::vector<std::string>{"From", "To", "Cc", "Subject", "Date", "Message-Id",
                                                              "In-Reply-To", "References", "MIME-Version",
                                                              "Content-Type", "Content-Transfer-Encoding"}));
  // Comparing from Subject onwards shows that wire() keeps the Date, Message-Id and body of raw
  // and does not generate new ones; the stored copy and the sent mail would otherwise differ.
  EXPECT_EQ(m.raw.substr(m.raw.find("\r\nSubject:")), m.wire().substr(m.wire().find("\r\nSubject:")));
  // Subject, display name and body hold Chinese text, so all of them have to be encoded. ASSERT
  // stops at the first bad byte instead of reporting each one.
  for (char c : m.wire()) ASSERT_LT(static_cast<unsigned char>(c), 0x80);  // 7-bit clean

  ParsedMessage back = parse_message(m.raw);
  EXPECT_EQ(back.subject, "季度报告");
  EXPECT_EQ(back.body_text, "你好");
  EXPECT_EQ(back.sender_email, "me@velmo.test");
  EXPECT_EQ(back.message_id, m.message_id);
  EXPECT_EQ(back.recipients, (std::vector<std::string>{"张三 <zhang@example.com>", "b@example.com"}));
  ASSERT_TRUE(back.date);
  // Both sides are counted in system_clock ticks, whose length depends on the platform, hence the
  // cast of the five minutes.
  EXPECT_LT(std::abs((std::chrono::system_clock::now() - back.date->utc).count()),
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::minutes(5)).count());
}

TEST(MessageBuilder, AlternativeAndAttachments) {
  test::TempDir dir;
  test::write_text(dir.path() / "年度合同 final.pdf", "%PDF-1.4");
  test::write_text(dir.path() / "notes.unknownext", "x");
  OutgoingMail mail;
  mail.to = {"a@example.com"};
  mail.subject = "s";
  mail.body_text = "plain";
  mail.body_html = "<p>html</p>";
  // Paths and names are matched by position, so the empty second entry belongs to
  // notes.unknownext.
  mail.attachment_paths = {(dir.path() / "年度合同 final.pdf").string(), (dir.path() / "notes.unknownext").string()};
  // A stored file's own name need not be the one shown; an empty entry keeps it.
  mail.attachment_names = {"合同.pdf", ""};
  // Enough Bcc addresses for the header to fold over several lines.
  for (int i = 0; i < 12; ++i) mail.bcc.push_back("hidden-recipient-" + std::to_string(i) + "@example.com");
  SentMessage m = build_message("me@velmo.test", mail);
  // Removing only the first line of the folded Bcc header would leave addresses on its
  // continuation lines.
  EXPECT_EQ(m.wire().find("hidden-recipient"), std::string::npos);
  // The copy for the server must still parse with both attachments after the cut.
  EXPECT_EQ(parse_message(m.wire()).attachments.size(), 2u);
  EXPECT_NE(m.raw.find("multipart/mixed"), std::string::npos);
  EXPECT_LT(m.raw.find("text/plain"), m.raw.find("text/html"));  // plain first in the alternative

  ParsedMessage back = parse_message(m.raw);
  EXPECT_EQ(back.body_text, "plain");
  EXPECT_EQ(back.body_html, "<p>html</p>");
  ASSERT_EQ(back.attachments.size(), 2u);
  EXPECT_EQ(back.attachments[0].filename, "合同.pdf");
  EXPECT_EQ(back.attachments[0].content_type, "application/pdf");
  EXPECT_EQ(back.attachments[0].payload, "%PDF-1.4");
  // An unknown extension falls back to the generic binary type.
  EXPECT_EQ(back.attachments[1].content_type, "application/octet-stream");
}

TEST(MessageBuilder, RefusesWhatCannotBeSent) {
  OutgoingMail empty;
  try {
    build_message("me@velmo.test", empty);
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    // Having no recipient is an ArgumentError, while the unreadable attachment below is caught as
    // a std::runtime_error.
    EXPECT_STREQ(e.what(), "收件人不能为空");
  }
  OutgoingMail missing;
  missing.to = {"a@example.com"};
  // The message names only the last component, gone.docx, so backslashes have to count as
  // separators and the user's folders stay out of the text.
  missing.attachment_paths = {"C:\\Users\\me\\gone.docx"};
  try {
    build_message("me@velmo.test", missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "无法读取附件：gone.docx");
  }
}

TEST(MessageBuilder, MediaTypesFromNames) {
  // The extension is compared without regard to case. A name with no dot, or with nothing after
  // it, gets the generic type.
  EXPECT_EQ(guess_mime_type("a.PDF"), "application/pdf");
  EXPECT_EQ(guess_mime_type("photo.jpeg"), "image/jpeg");
  EXPECT_EQ(guess_mime_type("report.xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(guess_mime_type("README"), "application/octet-stream");
  EXPECT_EQ(guess_mime_type("x."), "application/octet-stream");
}
