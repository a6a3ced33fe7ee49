// Drafts the user writes, copied to the real Dovecot's Drafts folder: nothing
// for a draft opened and left untouched, one copy (\Draft) that follows each
// change, and no copy once the draft is sent, discarded or deleted.
#include <gtest/gtest.h>

#include "compose/drafts.hpp"
#include "compose/outbox.hpp"
#include "compose/server_drafts.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/client.hpp"
#include "support/mail_fixtures.hpp"

using namespace velmo;

namespace {

class ServerDrafts : public test::SyncServerTest {
 protected:
  // Subject and flags of every message in the server's Drafts folder.
  std::vector<std::pair<std::string, std::set<std::string>>> on_server(const std::string& user) {
    auto session = imap(user);
    std::vector<std::pair<std::string, std::set<std::string>>> out;
    for (long long uid : test::all_uids(*session, "Drafts")) {
      for (const auto& m : mail::imap::fetch_uids_parsed(*session, {uid})) out.emplace_back(m.subject, m.flags);
    }
    return out;
  }
  static compose::DraftFields fields(long long account, const std::string& subject) {
    compose::DraftFields f;
    f.account_id = account;
    f.mode = "new";
    f.subject = subject;
    f.body_html = "<p>第一段</p>";
    return f;
  }
};

}  // namespace

TEST_F(ServerDrafts, OneCopyFollowsTheDraftAndGoesWithIt) {
  const std::string user = env().new_user("srvdrafts");
  const long long account = add_account(user);
  using Subjects = std::vector<std::string>;
  auto subjects = [&] {
    Subjects out;
    for (const auto& [subject, flags] : on_server(user)) {
      EXPECT_TRUE(flags.contains("\\Draft")) << subject;
      out.push_back(subject);
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  // Opened and saved as it was given: no edit, no copy.
  const long long kept = compose::create_draft(fields(account, "周报")).id;
  compose::DraftFields same;
  same.subject = "周报";
  same.body_html = "<p>第一段</p>";
  compose::patch_draft(kept, same);
  EXPECT_EQ(compose::sync_server_drafts().copied, 0);
  EXPECT_EQ(subjects(), Subjects{});

  // Written in: one copy, without recipients yet; renewed in place on change.
  compose::DraftFields typed;
  typed.subject = "周报 第 51 周";
  compose::patch_draft(kept, typed);
  EXPECT_EQ(compose::sync_server_drafts().copied, 1);
  EXPECT_EQ(subjects(), Subjects{"周报 第 51 周"});
  EXPECT_EQ(compose::sync_server_drafts().copied, 0);  // nothing changed since
  typed.subject = "周报 第 52 周";
  compose::patch_draft(kept, typed);
  compose::sync_server_drafts();
  EXPECT_EQ(subjects(), Subjects{"周报 第 52 周"});

  // Discarded, deleted and sent drafts lose their copies.
  const long long dropped = compose::create_draft(fields(account, "a")).id;
  const long long deleted = compose::create_draft(fields(account, "b")).id;
  const long long sent = compose::create_draft(fields(account, "c")).id;
  for (long long id : {dropped, deleted, sent}) {
    compose::DraftFields f;
    f.to_addrs = "to@example.com";
    compose::patch_draft(id, f);
  }
  EXPECT_EQ(compose::sync_server_drafts().copied, 3);
  EXPECT_EQ(subjects(), (Subjects{"a", "b", "c", "周报 第 52 周"}));
  compose::discard_draft(dropped);
  compose::delete_draft(deleted);
  compose::send_user_draft(sent, env().smtp_options(env().config(user)));
  const auto result = compose::sync_server_drafts();
  EXPECT_EQ(result.removed, 3);
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(subjects(), Subjects{"周报 第 52 周"});
}
