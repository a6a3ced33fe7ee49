// Every IMAP operation and a send against the real Dovecot and SMTP sink,
// directly and through each proxy kind (dante SOCKS5/SOCKS4, tinyproxy CONNECT).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "mail/imap/client.hpp"
#include "mail/imap/errors.hpp"
#include "mail/smtp.hpp"
#include "support/mail_fixtures.hpp"
#include "support/testenv.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::mail;
using namespace velmo::mail::imap;
using velmo::test::ProxyKind;

namespace {

// The proxy kind is the test parameter and both helpers read it, so the host name and the route
// stay in step. With "localhost" in a proxy case the client would connect directly, and the case
// would pass without touching the proxy.
class ImapOperations : public test::MailServerTest, public ::testing::WithParamInterface<ProxyKind> {
 protected:
  // Through a proxy the server is addressed as 127.0.0.2: loopback names are
  // never proxied.
  std::string host() const { return GetParam() == ProxyKind::none ? "localhost" : "127.0.0.2"; }
  // The client takes the proxy as a callable, and the lambda holds its own copy of p because it is
  // called after this function has returned.
  ImapOptions imap_options() const {
    ImapOptions o;
    auto p = env().proxy(GetParam());
    o.proxy = [p] { return p; };
    o.timeout = std::chrono::seconds(20);
    return o;
  }
};

// Keeps the order of the input, so comparisons against the result check the order of messages as
// well as their content.
std::vector<std::string> subjects(const std::vector<ParsedMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.subject);
  return out;
}

}  // namespace

TEST_P(ImapOperations, EveryOperation) {
  // The exact counts below (30 unread, one message in Trash, one in Sent) hold only while this
  // user's mailbox starts out empty.
  const std::string user = env().new_user("ops");
  MailConfig cfg = env().config(user, host());
  ImapOptions opts = imap_options();

  EXPECT_EQ(test_connection(cfg, opts), std::make_pair(true, std::string("IMAP 登录成功")));
  auto session = connect_imap(cfg, opts);

  // Folders and special folders.
  std::vector<Folder> folders = list_folders(*session);
  auto sent = std::find_if(folders.begin(), folders.end(), [](const Folder& f) { return f.name == "Sent"; });
  ASSERT_NE(sent, folders.end());
  EXPECT_EQ(sent->delim, "/");
  EXPECT_NE(std::find(sent->flags.begin(), sent->flags.end(), "\\Sent"), sent->flags.end());
  EXPECT_EQ(find_trash_folder(*session), "Trash");
  EXPECT_EQ(find_sent_folder(*session), "Sent");

  // The name has a space and non-ASCII characters. IMAP4rev1 carries such names quoted and in
  // modified UTF-7, so finding the same UTF-8 string in the listing shows that it survives the
  // round trip.
  const std::string project = "项目 资料";
  test::create_folder(*session, project);
  EXPECT_TRUE(get_uidvalidity(*session, "INBOX"));
  EXPECT_TRUE(get_uidvalidity(*session, project));
  EXPECT_FALSE(get_uidvalidity(*session, "no such folder"));
  folders = list_folders(*session);
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const Folder& f) { return f.name == project; }));

  // New mail in chunks, ascending, unread afterwards.
  std::vector<std::string> messages;
  for (int i = 0; i < 30; ++i) messages.push_back(test::sample_message("m" + std::to_string(i), "正文 " + std::to_string(i)));
  // uids[i] belongs to the message with subject "m" + i; the rest of the test relies on this
  // pairing to pick messages by index.
  std::vector<long long> uids = test::append_messages(*session, "INBOX", messages);
  // Starting after UID 0 takes in the whole folder, and 30 messages at 12 per chunk give 12, 12
  // and 6.
  NewMailChunks chunks = iter_new_mail(*session, "INBOX", 0, {.chunk_size = 12, .pause = Millis(0)});
  std::vector<size_t> sizes;
  std::vector<ParsedMessage> got;
  while (auto chunk = chunks.next()) {
    sizes.push_back(chunk->size());
    for (auto& m : *chunk) got.push_back(std::move(m));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{12, 12, 6}));
  ASSERT_EQ(got.size(), 30u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].uid, uids[i]);
    EXPECT_EQ(got[i].subject, "m" + std::to_string(i));
    EXPECT_EQ(got[i].body_text, "正文 " + std::to_string(i) + "\r\n");
    EXPECT_FALSE(got[i].flags.count(SEEN_FLAG));
  }
  // Cut by bytes too: with room for about five of these messages, no chunk
  // holds more, and a message larger than the cap comes alone.
  const size_t one = messages.front().size();
  sizes.clear();
  size_t seen = 0;
  // Messages from m10 on have longer subjects and bodies than the one measured, so the exact split
  // is left open. At most five per chunk still means at least 30 / 5 = 6 chunks.
  for (NewMailChunks cut = iter_new_mail(*session, "INBOX", 0, {.chunk_size = 12, .chunk_bytes = one * 5 + 2, .pause = Millis(0)});
       auto chunk = cut.next();) {
    sizes.push_back(chunk->size());
    seen += chunk->size();
  }
  EXPECT_EQ(seen, 30u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 5u);
  EXPECT_GE(sizes.size(), 6u);
  sizes.clear();
  for (NewMailChunks cut = iter_new_mail(*session, "INBOX", 0, {.chunk_size = 12, .chunk_bytes = 1, .pause = Millis(0)});
       auto chunk = cut.next();) {
    sizes.push_back(chunk->size());
  }
  // Parentheses matter here: (30, 1) is thirty chunks of one message, while braces would make a
  // list of the two numbers 30 and 1.
  EXPECT_EQ(sizes, std::vector<size_t>(30, 1));
  // The start UID is exclusive. In IMAP the range n:* matches the last message even when n lies
  // beyond it, so an unfiltered search would hand the newest mail out again.
  EXPECT_FALSE(iter_new_mail(*session, "INBOX", uids.back(), {.pause = Millis(0)}).next());
  auto tail = iter_new_mail(*session, "INBOX", uids[27], {.pause = Millis(0)});
  EXPECT_EQ(tail.uids(), (std::vector<long long>{uids[28], uids[29]}));

  // Fetching never marks as read; flags are set and cleared.
  auto flags = search_flag_uids(*session, "INBOX");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->unread.size(), 30u);
  EXPECT_TRUE(flags->flagged.empty());
  set_flag(*session, "INBOX", uids[0], SEEN_FLAG, true);
  set_flag(*session, "INBOX", uids[1], FLAGGED_FLAG, true);
  flags = search_flag_uids(*session, "INBOX");
  // Only uids[0] leaves the unread set. Flagging uids[1] does not make it read, so the count is 30
  // - 1 = 29.
  EXPECT_EQ(flags->unread.size(), 29u);
  EXPECT_FALSE(flags->unread.count(uids[0]));
  EXPECT_EQ(flags->flagged, std::set<long long>{uids[1]});
  set_flag(*session, "INBOX", uids[0], SEEN_FLAG, false);
  EXPECT_EQ(search_flag_uids(*session, "INBOX")->unread.size(), 30u);
  EXPECT_FALSE(search_flag_uids(*session, "no such folder"));

  // Sparse and dense sets.
  session->select("INBOX");
  // The UIDs are passed as 29, 0 but come back as m0, m29: the result follows mailbox order, not
  // the order of the request. The call names no folder, hence the select before it.
  EXPECT_EQ(subjects(fetch_uids_parsed(*session, {uids[29], uids[0]})), (std::vector<std::string>{"m0", "m29"}));
  // A close pair is fetched as one range, so callers must be ready for messages they did not ask
  // for.
  auto dense = fetch_uids_parsed(*session, {uids[5], uids[7]});
  EXPECT_EQ(subjects(dense), (std::vector<std::string>{"m5", "m6", "m7"}));  // the range brings m6 too
  EXPECT_TRUE(dense[1].flags.empty());

  // Move (MOVE with COPYUID), trash, and deleting from Trash for good.
  std::optional<long long> moved = move_email(*session, "INBOX", uids[2], project);
  ASSERT_TRUE(moved);
  // UIDs belong to one folder, so the moved message is looked up by the UID the move returned, in
  // the target folder; uids[2] means nothing there.
  session->select(project);
  EXPECT_EQ(subjects(fetch_uids_parsed(*session, {*moved})), std::vector<std::string>{"m2"});
  EXPECT_EQ(test::all_uids(*session, "INBOX").size(), 29u);

  trash_email(*session, "INBOX", uids[3]);
  std::vector<long long> in_trash = test::all_uids(*session, "Trash");
  ASSERT_EQ(in_trash.size(), 1u);
  // The same call that moved the message out of INBOX removes it here, because the source is
  // already Trash. It needs the UID from Trash, not uids[3].
  trash_email(*session, "Trash", in_trash[0]);
  EXPECT_TRUE(test::all_uids(*session, "Trash").empty());
  EXPECT_EQ(test::all_uids(*session, "INBOX").size(), 28u);

  // Filing sent mail over its own session.
  const std::string marker = "sent-" + test::unique_token();
  append_sent(cfg, test::sample_message(marker), opts);
  session->select("Sent");
  auto filed = fetch_uids_parsed(*session, test::all_uids(*session, "Sent"));
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].subject, marker);
  EXPECT_TRUE(filed[0].flags.count(SEEN_FLAG));
  session.reset();

  // Sending through the same route.
  OutgoingMail mail;
  mail.to = {"rcpt@example.com"};
  mail.subject = "via " + test::proxy_kind_name(GetParam()) + " " + marker;
  mail.body_text = "hi";
  SentMessage s = send_email(cfg, mail, env().smtp_options(cfg, GetParam()));
  // The marker was also used for the copy filed in Sent, but that one went over IMAP, so only the
  // SMTP send can have put it in the sink.
  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  // The caller gets the Message-ID from the send result, so it has to be the one in the delivered
  // bytes.
  EXPECT_NE(record->message.find(s.message_id), std::string::npos);
  EXPECT_EQ(Json::parse(record->meta)["auth_user"], user);
}

// The last argument names each case after its proxy kind. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, ImapOperations,
                         ::testing::Values(ProxyKind::none, ProxyKind::socks5, ProxyKind::socks5_auth,
                                           ProxyKind::socks4, ProxyKind::http, ProxyKind::http_auth),
                         [](const auto& info) { return test::proxy_kind_name(info.param); });
