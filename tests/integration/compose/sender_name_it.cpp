// The sender's name in From, as the SMTP sink receives it: a Chinese name
// RFC 2047 encoded, a name with a comma quoted, none when the user chose none,
// and before the user chose one, the name the account's own earlier mail
// carried (kept as the account's from then on).
#include <gtest/gtest.h>

#include "compose/outbox.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/mime.hpp"

using namespace velmo;

namespace {

class SenderName : public test::SyncServerTest {};

std::string from_line(const std::string& message) {
  const size_t at = message.find("\r\nFrom: ") == std::string::npos ? message.find("From: ")
                                                                   : message.find("\r\nFrom: ") + 2;
  return message.substr(at, message.find("\r\n", at) - at);
}

}  // namespace

TEST_F(SenderName, FromCarriesTheAccountsName) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // accounts.display_name; nothing: never chosen
    std::string earlier_name;           // the name on the account's own earlier mail, if any
    std::string name_seen;              // as the recipient's client reads it
    std::string raw_from;               // the header as written, when it matters
  } cases[] = {
      {"Chinese name", "李娜", "", "李娜", ""},
      {"name with a comma", "Doe, John", "", "Doe, John", "\"Doe, John\""},
      {"none chosen: the address alone", "", "Own Name", "", ""},
      {"not chosen yet: the earlier mail's", std::nullopt, "王 小明", "王 小明", ""},
  };
  auto& c = db::get_conn();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string user = env().new_user("from");
    const long long account = add_account(user);
    c.run("UPDATE accounts SET display_name = ? WHERE id = ?", {t.stored, account});
    if (!t.earlier_name.empty()) {
      c.run("INSERT INTO emails(account_id, folder, uid, sender_name, sender_email) VALUES (?, 'Sent', 1, ?, ?)",
            {account, t.earlier_name, user});
    }
    const std::string marker = test::unique_token();
    c.run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status) "
          "VALUES (?, 'to@example.com', ?, '<p>x</p>', 'editing')",
          {account, "名字 " + marker});
    compose::send_user_draft(c.last_insert_id(), env().smtp_options(env().config(user)));
    auto record = env().sink_find(marker);
    ASSERT_TRUE(record);
    const std::string from = from_line(record->message);
    for (char ch : from) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << from;
    if (!t.raw_from.empty()) EXPECT_NE(from.find(t.raw_from), std::string::npos) << from;
    if (t.name_seen.empty()) EXPECT_EQ(from, "From: " + user);
    const mail::ParsedMessage parsed = mail::parse_message(record->message);
    EXPECT_EQ(parsed.sender_email, user);
    EXPECT_EQ(parsed.sender_name, t.name_seen.empty() ? user : t.name_seen);
    if (!t.stored) {
      EXPECT_EQ(c.one("SELECT display_name FROM accounts WHERE id = ?", {account})->text("display_name"), t.name_seen);
    }
  }
}
