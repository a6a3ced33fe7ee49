// What real servers will not do on demand, from a scripted peer: drops, garbage,
// silence, lies about literal sizes, floods, refused ID on a NetEase server,
// and the shape of the commands we send.
#include <gtest/gtest.h>

#include "mail/imap/client.hpp"
#include "mail/imap/errors.hpp"
#include "mail/net_error.hpp"
#include "support/fake_imap_server.hpp"
#include "support/testenv.hpp"

using namespace velmo;
using namespace velmo::mail;
using namespace velmo::mail::imap;

namespace {

// Plays scripted server conversations against the real IMAP client and checks what it returns,
// throws and sends. In a script, "C:" lines are what the client must send, "S:" lines are answers,
// "R:" lines are raw bytes with their escapes written out, and CLOSE, HANG and FLOOD are faults;
// {tag} stands for the tag of the client's command. A test builds the peer, points a configuration
// at it with aim(), and connects. Those that follow a conversation to its end let the session go
// first, since that sends LOGOUT, then call wait() and only then read mismatch().
const char* GREETING = "S: * OK [CAPABILITY IMAP4rev1 ID] ready";

class MisbehavingPeer : public test::MailServerTest {
 protected:
  // Connection parameters aimed at the peer; `server` is the name TLS checks.
  std::pair<MailConfig, ImapOptions> aim(const test::FakeImapServer& peer, const std::string& server = "localhost",
                                         Millis timeout = Millis(5000)) const {
    MailConfig cfg;
    cfg.email = "user@example.com";
    cfg.password = "secret";
    cfg.imap_server = server;
    // Not the port connected to, which connect_to below sets; this number shows up in error
    // messages such as "localhost:993".
    cfg.imap_port = 993;
    ImapOptions o;
    o.proxy = [] { return std::optional<ProxySettings>(); };
    o.connect_to = std::make_pair(std::string("127.0.0.1"), peer.port());
    o.timeout = timeout;
    return {cfg, o};
  }
  // Logged in and INBOX selected, then `rest` of the script.
  static std::vector<std::string> selected_then(std::vector<std::string> rest) {
    // LOGIN is A0001 and SELECT is A0002, so the first command of `rest` carries A0003, which some
    // scripts spell out. The capabilities come with the login answer, so no CAPABILITY command is
    // expected in between.
    std::vector<std::string> script = {GREETING,   "C: LOGIN", "S: {tag} OK [CAPABILITY IMAP4rev1 UIDPLUS] in",
                                       "C: SELECT", "S: * 3 EXISTS", "S: {tag} OK [READ-WRITE] selected"};
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
  }
};

}  // namespace

TEST_F(MisbehavingPeer, NetEaseIdRefusedStillGivesASession) {
  // Both kinds of refusal, NO and BAD, have to leave the session usable for the LIST that follows.
  for (const char* answer : {"S: {tag} NO ID not supported", "S: {tag} BAD unknown command"}) {
    test::FakeImapServer peer(env(), {
        "S: * OK Waiting for authentication process to respond..",  // untagged OK before the real greeting
        "S: * OK [CAPABILITY IMAP4rev1 ID] ready",
        "C: LOGIN",
        "S: {tag} OK logged in",
        "C: ID (\"name\" \"Velmo\" \"version\"",
        answer,
        "C: LIST",
        "S: * LIST (\\HasNoChildren) \"/\" INBOX",
        "S: {tag} OK done",
        "C: LOGOUT",
        "S: {tag} OK bye",
    });
    // The host name is what makes the client send ID here; the next test offers the same
    // capability under the name localhost and expects none.
    auto [cfg, o] = aim(peer, "imap.netease.test");
    EXPECT_EQ(test_connection(cfg, o), std::make_pair(true, std::string("IMAP 登录成功"))) << answer;
    peer.wait();
    EXPECT_EQ(peer.mismatch(), "") << answer;
  }
}

TEST_F(MisbehavingPeer, OtherServersGetNoId) {
  // The greeting announces ID, yet LIST must directly follow LOGIN; an ID command in between would
  // be a mismatch.
  test::FakeImapServer peer(env(), {GREETING, "C: LOGIN", "S: {tag} OK in", "C: LIST", "S: {tag} OK done",
                                    "C: LOGOUT", "S: {tag} OK bye"});
  auto [cfg, o] = aim(peer);
  EXPECT_TRUE(test_connection(cfg, o).first);
  peer.wait();
  EXPECT_EQ(peer.mismatch(), "");
}

TEST_F(MisbehavingPeer, BrokenConversationsEndInClearErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* error;  // what() of the exception
  } cases[] = {
      {"disconnect mid-literal",
       selected_then({"C: UID FETCH", "R: * 1 FETCH (UID 7 BODY[] {100}\\r\\nFrom: a@b.c\\r\\nSubj", "CLOSE"}),
       "server closed the connection"},
      {"garbage line", selected_then({"C: UID FETCH", "S: HTTP/1.1 400 Bad Request"}),
       "unexpected server line: HTTP/1.1 400 Bad Request"},
      {"literal larger than any message",
       selected_then({"C: UID FETCH", "S: * 1 FETCH (UID 7 BODY[] {99999999999}", "HANG"}),
       "server literal too large"},
      {"lying literal size, then silence",
       selected_then({"C: UID FETCH", "R: * 1 FETCH (UID 7 BODY[] {500}\\r\\nshort)\\r\\nA0003 OK done\\r\\n",
                      "HANG"}),
       "timed out"},
      {"no answer at all", selected_then({"C: UID FETCH", "HANG"}), "timed out"},
      {"flood of untagged responses", selected_then({"C: UID FETCH", "FLOOD: * OK still busy"}),
       "server sent too much data"},
      {"BYE then gone", selected_then({"C: UID FETCH", "S: * BYE going down", "CLOSE"}),
       "server closed the connection: going down"},
  };
  // In the lying-literal case the client is promised 500 bytes and gets 23, the tagged OK among
  // them. It has to count that line as message content and wait for the other 477 bytes until the
  // time-out.
  for (const auto& c : cases) {
    test::FakeImapServer peer(env(), c.script);
    // The short time-out keeps the silent cases quick, and the 64 KiB limit below ends the flood
    // early.
    auto [cfg, o] = aim(peer, "localhost", Millis(300));
    o.max_untagged_bytes = 64 * 1024;
    auto session = connect_imap(cfg, o);
    session->select("INBOX");
    try {
      fetch_uids_parsed(*session, {7, 8});
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      // The cases throw different exception types, so only the text is compared.
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    // After any of these faults the position in the stream is unknown or the connection is gone,
    // so the session must not be used again.
    EXPECT_TRUE(session->broken()) << c.name;
    EXPECT_THROW(session->select("INBOX"), NetworkError) << c.name;  // fails at once afterwards
  }
}

TEST_F(MisbehavingPeer, TimeoutsAndRefusals) {
  {
    test::FakeImapServer peer(env(), {"HANG"});  // TLS up, no greeting
    auto [cfg, o] = aim(peer, "localhost", Millis(300));
    EXPECT_THROW(connect_imap(cfg, o), TimeoutError);
  }
  {
    test::FakeImapServer peer(env(), {"S: * BYE too many connections"});
    auto [cfg, o] = aim(peer);
    // A BYE in place of the greeting is a refusal, and the server's own words are passed on to the
    // user.
    EXPECT_EQ(test_connection(cfg, o).second, "连接失败：too many connections");
  }
  {
    test::FakeImapServer peer(env(), {"S: SSH-2.0-OpenSSH_9.2"});
    auto [cfg, o] = aim(peer);
    // Neither implicit TLS nor STARTTLS gives an IMAP greeting there: for the
    // user that is the wrong server or port.
    EXPECT_EQ(test_connection(cfg, o).second,
              "无法连接服务器 localhost:" + std::to_string(cfg.imap_port) + "，请检查服务器地址、端口与网络");
  }
}

TEST_F(MisbehavingPeer, DenseRangesAndSparseSingles) {
  // The peer turns the escapes into real line ends, so the literal is 20 bytes long: 10 for the
  // header line, 4 for two line ends, 4 for the body and 2 for its line end.
  const std::string message = "Subject: s\\r\\n\\r\\nbody\\r\\n";
  auto fetch_answer = [&](int seq, int uid) {
    return "R: * " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) BODY[] {20}\\r\\n" +
           message + ")\\r\\n";
  };
  test::FakeImapServer peer(env(), selected_then({
      "C: UID FETCH 10:12 (UID FLAGS BODY.PEEK[])",
      fetch_answer(1, 10), fetch_answer(2, 11), "S: * 2 FETCH (FLAGS (\\Seen \\Flagged))", fetch_answer(3, 12),
      "S: * 4 FETCH (FLAGS (\\Seen))",  // no UID: skipped
      "S: {tag} OK done",
      "C: UID FETCH 10 (UID FLAGS BODY.PEEK[])", fetch_answer(1, 10), "S: {tag} OK done",
      "C: UID FETCH 500 (UID FLAGS BODY.PEEK[])", "S: {tag} OK done",  // gone meanwhile
      "C: LOGOUT", "S: {tag} OK bye",
  }));
  auto [cfg, o] = aim(peer);
  {
    // The block ends the session before peer.wait(), because the script still expects its LOGOUT.
    auto session = connect_imap(cfg, o);
    session->select("INBOX");
    // Asked for out of order, the three neighbours become the single range 10:12. In request order
    // index 1 would be UID 10, but it is 11.
    auto dense = fetch_uids_parsed(*session, {12, 10, 11});
    ASSERT_EQ(dense.size(), 3u);
    EXPECT_EQ(dense[1].uid, 11);
    // The second FETCH for sequence number 2 has flags but no UID, so only the number ties it to
    // UID 11.
    EXPECT_EQ(dense[1].flags, (std::set<std::string>{"\\Seen", "\\Flagged"}));  // merged per sequence number
    EXPECT_EQ(dense[0].body_text, "body\r\n");
    // UIDs this far apart are fetched one by one, lowest first. The server answers OK without data
    // for 500, which means a missing message is left out and is no error.
    auto sparse = fetch_uids_parsed(*session, {500, 10});
    ASSERT_EQ(sparse.size(), 1u);
    EXPECT_EQ(sparse[0].uid, 10);
  }
  peer.wait();
  EXPECT_EQ(peer.mismatch(), "");
}

TEST_F(MisbehavingPeer, LiteralsWaitForTheServerWithoutLiteralPlus) {
  test::FakeImapServer peer(env(), {GREETING, "C: LOGIN user@example.com {9}", "S: {tag} OK in", "C: LOGOUT",
                                    "S: {tag} OK bye"});
  auto [cfg, o] = aim(peer);
  // Two characters of three bytes each and three ASCII letters make the 9 announced in the script.
  // Without LITERAL+ in the greeting the client has to wait for the server's go-ahead before
  // sending them.
  cfg.password = "密码abc";  // 8-bit: sent as a synchronising literal
  // The returned session is dropped at once, which sends the LOGOUT.
  connect_imap(cfg, o);
  peer.wait();
  EXPECT_EQ(peer.mismatch(), "");
  ASSERT_FALSE(peer.received().empty());
  // Cuts off the tag; the peer records the literal by its size instead of its content.
  EXPECT_EQ(peer.received()[0].substr(peer.received()[0].find(' ') + 1), "LOGIN user@example.com {9} <9 bytes>");
}

TEST_F(MisbehavingPeer, IdleEndsOnNewsRefusalStopOrTheServersOwnEnd) {
  using Outcome = ImapSession::IdleOutcome;
  // The bare "C: " lines take the client's DONE, which has no tag, so the answer after it names
  // A0003 itself. An untagged OK is no news, whereas 4 EXISTS after the 3 from SELECT is. When the
  // server completes IDLE on its own, the outcome is a time-out and not an error.
  struct Case {
    const char* name;
    std::vector<std::string> script;  // after SELECT; the IDLE command is A0003
    bool stop;                        // the caller asks to stop at once
    std::optional<Outcome> outcome;   // nothing: it throws `error`
    const char* error = "";
  } cases[] = {
      {"new mail", selected_then({"C: IDLE", "S: + idling", "S: * OK Still here", "S: * 4 EXISTS", "C: ",
                                  "S: A0003 OK Idle completed", "C: LOGOUT", "S: {tag} OK bye"}),
       false, Outcome::changed},
      {"stop", selected_then({"C: IDLE", "S: + idling", "C: ", "S: A0003 OK Idle completed", "C: LOGOUT",
                              "S: {tag} OK bye"}),
       true, Outcome::stopped},
      {"server ends it", selected_then({"C: IDLE", "S: + idling", "S: {tag} OK timed out", "C: LOGOUT",
                                        "S: {tag} OK bye"}),
       false, Outcome::timeout},
      {"refused", selected_then({"C: IDLE", "S: {tag} BAD unknown command", "C: LOGOUT", "S: {tag} OK bye"}), false,
       std::nullopt, "unknown command"},
      {"flood while idling", selected_then({"C: IDLE", "S: + idling", "FLOOD: * OK still here"}), false,
       std::nullopt, "server sent too much data"},
  };
  for (const auto& c : cases) {
    test::FakeImapServer peer(env(), c.script);
    auto [cfg, o] = aim(peer);
    o.max_untagged_bytes = 64 * 1024;
    auto session = connect_imap(cfg, o);
    session->select("INBOX");
    try {
      auto outcome = session->idle(Millis(30000), [&] { return c.stop; }, Millis(50));
      // Stops the test if a case that should have thrown returned normally.
      ASSERT_TRUE(c.outcome) << c.name;
      EXPECT_EQ(outcome, *c.outcome) << c.name;
      // However IDLE ended, the session has to remain usable, as LOGOUT still follows.
      EXPECT_FALSE(session->broken()) << c.name;
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.outcome) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    // Must come before wait(), so that LOGOUT is sent where the script expects one; the flood
    // script has none, as that session is already lost.
    session.reset();
    peer.wait();
    EXPECT_EQ(peer.mismatch(), "") << c.name;
  }
}
