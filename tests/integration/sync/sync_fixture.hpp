// What the sync tests share: a fresh data directory with the schema, waits of
// the sync engine set to zero, accounts on the real Dovecot of the test
// environment, and ways to put mail on that server quickly (Maildir files for
// thousands of messages) and to change it behind the client's back (doveadm,
// a second IMAP session).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mail/imap/session.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"

namespace velmo::test {

struct TestMail {
  std::string subject;
  std::string body = "hello";
  std::string attachment_name;   // empty: no attachment
  std::string attachment_body;
  std::string date = "Thu, 17 Sep 2026 22:31:05 +0800";
  std::string from = "Sender <sender@example.com>";
};
std::string make_message(const TestMail& mail);

class SyncServerTest : public MailServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An accounts row for `user` at the test server with its password stored
  // (`password` empty: the right one).
  long long add_account(const std::string& user, const std::string& password = {}, int port = 0);
  // A direct session of `user` (another client, as far as the sync knows).
  std::unique_ptr<mail::imap::ImapSession> imap(const std::string& user);
  // Puts messages into a folder of `user`: as Maildir files when this process
  // may write the server's mail store (root), else by APPEND. `flags` are
  // Maildir info letters ("S" seen, "F" flagged).
  void load(const std::string& user, const std::string& folder, const std::vector<std::string>& messages,
            const std::string& flags = "");
  // Runs doveadm against the test server; false when it failed or cannot run.
  bool doveadm(const std::vector<std::string>& args);
  std::filesystem::path maildir(const std::string& user, const std::string& folder) const;
  static bool can_write_mail_store();

  const std::filesystem::path& data_dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace velmo::test
