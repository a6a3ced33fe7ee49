// Attachments arrive byte for byte: a draft carrying files whose bytes a
// line-oriented transfer encoding would change (bare LF or CR, mixed line
// ends, no final newline, trailing blanks, lines starting with "." or "From ",
// NUL and every other byte value, UTF-16 text, a 10 MB file) is sent through
// the real SMTP sink; each file, decoded from the message the sink received
// and from the Sent copy on Dovecot, has the SHA-256 of the file uploaded.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "compose/outbox.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/client.hpp"
#include "mail/mime.hpp"
#include "sync/sync_engine.hpp"

using namespace velmo;

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* D = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += D[md[i] >> 4];
    out += D[md[i] & 15];
  }
  return out;
}

struct File {
  std::string name;
  std::string bytes;
};

std::vector<File> files() {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  every_byte += every_byte;  // twice, so a CR LF pair and a lone LF both occur
  std::string utf16 = "\xff\xfe";  // UTF-16LE with its byte-order mark: "报表\r\n"
  for (char16_t c : std::u16string(u"报表\r\nok\n")) {
    utf16 += static_cast<char>(c & 0xff);
    utf16 += static_cast<char>(c >> 8);
  }
  // 10 MB of text lines of varying length with a "." line now and then.
  std::string big;
  big.reserve(10u << 20);
  for (unsigned n = 0; big.size() < (10u << 20); ++n) {
    big += n % 97 == 0 ? "." : "line " + std::to_string(n) + std::string(n % 80, 'x');
    big += n % 5 == 0 ? "\r\n" : "\n";
  }
  return {
      {"lf.csv", "a,b\nc,d\n"},
      {"cr.txt", "a\rb\rc\r"},
      {"crlf.txt", "a\r\nb\r\n"},
      {"mixed.txt", "one\ntwo\r\nthree\rfour\n\r\n"},
      {"no-final-newline.txt", "last line"},
      {"trailing-spaces.txt", "a  \nb\t\n  \n"},
      {"dots.txt", ".\n..\n.x\n.\r\n"},
      {"from.txt", "From me\nFrom: you\n>From here\n"},
      {"nul.bin", std::string("a\0b\0\0c", 6)},
      {"every-byte.dat", every_byte},
      {"utf16.txt", utf16},
      {"forwarded.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n%%EOF\n"},
      {"big.log", big},
  };
}

class AttachmentBytes : public test::SyncServerTest {};

}  // namespace

TEST_F(AttachmentBytes, EveryFileDecodesToTheUploadedBytesAtTheSinkAndInSent) {
  const std::string user = env().new_user("bytes");
  const long long account = add_account(user);
  const std::string marker = test::unique_token();
  auto& c = db::get_conn();
  c.run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status) "
        "VALUES (?, 'to@example.com', ?, '<p>附件</p>', 'editing')",
        {account, "附件 " + marker});
  const long long draft = c.last_insert_id();
  const auto dir = compose::draft_dir(draft);
  std::filesystem::create_directories(dir);
  const std::vector<File> table = files();
  for (size_t i = 0; i < table.size(); ++i) {
    const auto path = dir / (std::to_string(i + 1) + "_" + table[i].name);
    std::ofstream(path, std::ios::binary) << table[i].bytes;
    c.run("INSERT INTO user_draft_attachments(draft_id, filename, size, path) VALUES (?, ?, ?, ?)",
          {draft, table[i].name, static_cast<long long>(table[i].bytes.size()), path.string()});
  }

  compose::send_user_draft(draft, env().smtp_options(env().config(user)));

  auto record = env().sink_find(marker, std::chrono::seconds(60));
  ASSERT_TRUE(record);
  auto session = imap(user);
  auto sent_folder = mail::imap::find_sent_folder(*session);
  ASSERT_TRUE(sent_folder);
  const auto uids = sync::search_uids(*session, *sent_folder, "ALL");
  ASSERT_EQ(uids.size(), 1u);
  const auto sent = mail::imap::fetch_uids_parsed(*session, uids);
  ASSERT_EQ(sent.size(), 1u);

  const std::pair<const char*, mail::ParsedMessage> copies[] = {{"sink", mail::parse_message(record->message)},
                                                                {"Sent", sent[0]}};
  for (const auto& [where, message] : copies) {
    ASSERT_EQ(message.attachments.size(), table.size()) << where;
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(std::string(where) + " " + table[i].name);
      EXPECT_EQ(message.attachments[i].filename, table[i].name);
      EXPECT_EQ(message.attachments[i].payload.size(), table[i].bytes.size());
      EXPECT_EQ(sha256_hex(message.attachments[i].payload), sha256_hex(table[i].bytes));
    }
  }
}
