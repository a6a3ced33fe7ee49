// Mail an older version stored (recipients without names, no References) is
// completed from the real Dovecot: a search for a recipient's name finds it,
// an exchange whose reply changed the subject becomes one conversation, and a
// folder the server refuses stops being asked for.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/client.hpp"
#include "store/email_list.hpp"
#include "store/threads.hpp"
#include "sync/header_refresh.hpp"
#include "sync/sync_engine.hpp"

using namespace velmo;

namespace {

class HeaderRefresh : public test::SyncServerTest {
 protected:
  // Puts a stored row back the way an older version kept it: the addresses of
  // To and Cc only, no reply ids, no thread, marked for the refresh. The
  // full-text row is rewritten to match, as that version indexed it.
  void make_older(long long id, const std::string& recipients) {
    auto& c = db::get_conn();
    const std::string cols = "rowid, subject, sender_text, body_text, to_text, cc_text";
    const std::string vals = "id, subject, sender_name || ' ' || sender_email, body_text, " +
                             db::search_addresses_sql("recipients") + ", " + db::search_addresses_sql("cc");
    c.run("INSERT INTO emails_fts(emails_fts, " + cols + ") SELECT 'delete', " + vals + " FROM emails WHERE id = ?", {id});
    c.run("UPDATE emails SET recipients = ?, cc = '[]', in_reply_to = '', refs = '', thread_id = NULL, "
          "headers_done = 0 WHERE id = ?",
          {recipients, id});
    c.run("INSERT INTO emails_fts(" + cols + ") SELECT " + vals + " FROM emails WHERE id = ?", {id});
  }

  long long hits(const std::string& q) {
    store::EmailListQuery query;
    query.q = q;
    return store::list_emails(query)["total"].get<long long>();
  }
};

const char* ROOT =
    "From: Chen <chen@example.com>\r\nTo: =?UTF-8?B?5p2O5aic?= <li@example.com>\r\nSubject: Contract draft\r\n"
    "Date: Mon, 7 Dec 2026 09:00:00 +0800\r\nMessage-ID: <root.hr@example.com>\r\n\r\nplease review\r\n";
const char* REPLY =
    "From: Li <li@example.com>\r\nTo: Chen <chen@example.com>\r\nCc: =?UTF-8?B?5p2O5aic?= <li@example.com>\r\n"
    "Subject: Revised terms attached\r\nDate: Tue, 8 Dec 2026 09:00:00 +0800\r\nMessage-ID: <reply.hr@example.com>\r\n"
    "In-Reply-To: <root.hr@example.com>\r\nReferences: <root.hr@example.com>\r\n\r\nsee the new version\r\n";

}  // namespace

TEST_F(HeaderRefresh, OlderMailGetsNamesAndConversations) {
  const std::string user = env().new_user("hdrrefresh");
  const long long account = add_account(user);
  load(user, "INBOX", {ROOT, REPLY});
  ASSERT_TRUE(sync::sync_account(account)["ok"]);
  auto& c = db::get_conn();
  long long root = c.scalar("SELECT id FROM emails WHERE message_id = '<root.hr@example.com>'").value_or(0);
  long long reply = c.scalar("SELECT id FROM emails WHERE message_id = '<reply.hr@example.com>'").value_or(0);
  ASSERT_TRUE(root && reply);
  // Stored today: names kept, one conversation through the reply's ids.
  EXPECT_EQ(c.scalar("SELECT thread_id FROM emails WHERE id = ?", {root}),
            c.scalar("SELECT thread_id FROM emails WHERE id = ?", {reply}));
  EXPECT_EQ(hits("to:李娜"), 1);

  make_older(root, R"(["li@example.com"])");
  make_older(reply, R"(["chen@example.com"])");
  c.exec("DELETE FROM thread_keys; DELETE FROM threads;");
  store::thread_unthreaded(std::stop_token());
  EXPECT_NE(c.scalar("SELECT thread_id FROM emails WHERE id = ?", {root}),
            c.scalar("SELECT thread_id FROM emails WHERE id = ?", {reply}));
  EXPECT_EQ(hits("to:李娜"), 0);
  // A row of a folder the server does not have.
  c.run("INSERT INTO emails(account_id, folder, uid, subject) VALUES(?, 'NoSuchFolder', 7, 'x')",
        {account});

  sync::HeaderRefreshResult r = sync::refresh_stored_headers();
  EXPECT_EQ(r.refreshed, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails WHERE headers_done = 0"), 0);
  EXPECT_EQ(c.scalar("SELECT thread_id FROM emails WHERE id = ?", {root}),
            c.scalar("SELECT thread_id FROM emails WHERE id = ?", {reply}));
  EXPECT_EQ(hits("to:李娜"), 1);
  EXPECT_EQ(hits("cc:李娜"), 1);
  EXPECT_EQ(hits("to:chen@example.com"), 1);
  // Reading the headers marked nothing read on the server.
  auto flags = mail::imap::search_flag_uids(*imap(user), "INBOX");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->unread.size(), 2u);
  EXPECT_EQ(sync::refresh_stored_headers().refreshed, 0);
}
