// One-click unsubscription from a message stored from the real Dovecot: the
// message only says which ways exist, nothing reaches the list's server
// before the user asks, then exactly one RFC 8058 POST does; an address on
// this machine or the local network is refused unless allowed (tests).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mailbox/list_unsubscribe.hpp"
#include "store/email_view.hpp"
#include "support/fake_token_server.hpp"
#include "support/scoped_env.hpp"
#include "sync/sync_engine.hpp"
#include "util/error.hpp"

using namespace velmo;

namespace {
class Unsubscribe : public test::SyncServerTest {};
}  // namespace

TEST_F(Unsubscribe, OneClickPostsOnceAndOnlyWhenAsked) {
  test::FakeTokenServer list_server(env().cert_chain(), env().cert_key());
  const std::string user = env().new_user("unsub");
  const long long account = add_account(user);
  const std::string url = list_server.url();
  load(user, "INBOX",
       {"From: News <news@list.test>\r\nTo: " + user + "\r\nSubject: Weekly\r\nDate: Mon, 7 Dec 2026 09:00:00 +0800\r\n"
        "Message-ID: <weekly@list.test>\r\nList-Unsubscribe: <mailto:leave@list.test>, <" + url + ">\r\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nnews\r\n"});
  ASSERT_TRUE(sync::sync_account(account)["ok"]);
  long long id = db::get_conn().scalar("SELECT id FROM emails WHERE message_id = '<weekly@list.test>'").value_or(0);
  ASSERT_NE(id, 0);

  Json shown = store::get_email(id, false);
  EXPECT_EQ(shown["unsubscribe"]["methods"], (Json{"one_click", "mailto", "open_url"}));
  EXPECT_TRUE(list_server.requests().empty());  // showing it fetched nothing

  // The list's server is on this machine: refused by default.
  {
    test::ScopedEnv vars;
    vars.unset("VELMO_UNSUBSCRIBE_ALLOW_LOCAL");
    try {
      mailbox::unsubscribe(id, "one_click");
      ADD_FAILURE() << "a loopback address was posted to";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::forbidden);
    }
    EXPECT_TRUE(list_server.requests().empty());
  }
  test::ScopedEnv vars;
  vars.set("VELMO_UNSUBSCRIBE_ALLOW_LOCAL", "1");
  EXPECT_EQ(mailbox::unsubscribe(id, "one_click")["method"], "one_click");
  ASSERT_EQ(list_server.requests().size(), 1u);
  EXPECT_EQ(list_server.requests()[0].at("List-Unsubscribe"), "One-Click");
  EXPECT_EQ(mailbox::unsubscribe(id, "open_url")["url"], url);
  EXPECT_THROW(mailbox::unsubscribe(id, "fax"), Error);
  // By mail: sent from the account through the real SMTP server.
  db::get_conn().run("UPDATE accounts SET smtp_port = ?, smtp_security = 'ssl' WHERE id = ?",
                     {env().smtps_port(), account});
  try {
    EXPECT_EQ(mailbox::unsubscribe(id, "mailto")["address"], "leave@list.test");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(list_server.requests().size(), 1u);
}
