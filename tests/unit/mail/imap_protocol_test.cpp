// IMAP wire format: framing, response parsing, command building, mailbox names.
#include <gtest/gtest.h>

#include "mail/imap/commands.hpp"
#include "mail/imap/errors.hpp"
#include "mail/imap/lexer.hpp"
#include "mail/imap/responses.hpp"
#include "mail/imap/utf7.hpp"

using namespace velmo::mail::imap;

namespace {

// Takes IMAP traffic from raw bytes to typed values and back to commands. ResponseFramer cuts the
// byte stream into complete responses, parse_response turns one into a variant that as<T> unpacks,
// and the cmd_ functions build the parts of outgoing commands. Mailbox names pass through modified
// UTF-7 on the way out and back for display. This helper feeds the wire in pieces of a given size
// and drains next() after each feed, since one piece may complete no response or several.
std::vector<std::string> frame_all(const std::string& wire, size_t piece, FrameLimits limits = {}) {
  ResponseFramer f(limits);
  std::vector<std::string> out;
  for (size_t i = 0; i < wire.size(); i += piece) {
    f.feed(std::string_view(wire).substr(i, piece));
    while (auto r = f.next()) out.push_back(*r);
  }
  return out;
}

// A wrong type is first recorded with the offending line; std::get then throws, because EXPECT
// does not stop the function.
template <class T>
T as(const std::string& line) {
  Response r = parse_response(line);
  EXPECT_TRUE(std::holds_alternative<T>(r)) << line;
  return std::get<T>(r);
}

}  // namespace

TEST(ImapFramer, CutsResponsesWithLiteralsAtAnyChunkSize) {
  // The 13-byte literal itself contains "{3}" and a line break: 2 + 2 + 3 + 2 + 2 + 2 bytes. A
  // framer that looked for line ends or literal headers inside a literal would cut here. The
  // 4-byte mailbox name ends in the middle of a UTF-8 character, so literals have to be counted in
  // bytes.
  const std::string wire =
      "* OK [CAPABILITY IMAP4rev1] ready\r\n"
      "* 1 FETCH (UID 7 BODY[] {13}\r\nab\r\n{3}\r\ncd\r\n FLAGS (\\Seen))\r\n"
      "* LIST () \"/\" {4}\r\n\xE4\xB8\xAD\xE6\r\n"
      "A0001 OK done\r\n";
  std::vector<std::string> want = {"* OK [CAPABILITY IMAP4rev1] ready",
                                   "* 1 FETCH (UID 7 BODY[] {13}\r\nab\r\n{3}\r\ncd\r\n FLAGS (\\Seen))",
                                   "* LIST () \"/\" {4}\r\n\xE4\xB8\xAD\xE6", "A0001 OK done"};
  // One-byte pieces split each CRLF and literal header, while 4096 delivers the whole wire in a
  // single feed.
  for (size_t piece : {1u, 2u, 5u, 13u, 4096u}) EXPECT_EQ(frame_all(wire, piece), want) << piece;
}

TEST(ImapFramer, CapsServerControlledSizes) {
  // Each case breaks one limit. 65 characters exceed the line limit of 64 with no line end in
  // sight, and a literal of 101 is refused on its announced size, before its data arrives. The
  // very long number must count as too large and not wrap to a small one. Literals of 90 are
  // allowed singly, but 10 + 90 + 7 + 90 + 7 bytes make 204, over the 200 for a whole response.
  FrameLimits small{.max_line = 64, .max_literal = 100, .max_response = 200};
  struct Case {
    std::string wire;
    const char* error;
  } cases[] = {
      {std::string(65, 'x'), "server line too long"},
      {"* 1 FETCH (BODY[] {101}\r\n", "server literal too large"},
      {"* 1 FETCH (BODY[] {99999999999999999999999}\r\n", "server literal too large"},
      {"* X {90}\r\n" + std::string(90, 'a') + " {90}\r\n" + std::string(90, 'b') + " {90}\r\n",
       "server response too large"},
  };
  for (const auto& c : cases) {
    try {
      frame_all(c.wire, 7, small);
      ADD_FAILURE() << c.error;
    } catch (const ImapProtocolError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(ImapFramer, CutsAnOversizedLiteralToItsPrefixAtAnyChunkSize) {
  // A 300-byte literal where at most 100 are kept whole: the first 40 bytes
  // stay, the rest is dropped as it arrives, and the response goes on after it.
  FrameLimits limits{.truncate_literal_above = 100, .kept_prefix = 40};
  std::string body;
  // The repeating alphabet makes a prefix cut at the wrong offset show up as different text.
  for (int i = 0; body.size() < 300; ++i) body += static_cast<char>('a' + i % 26);
  const std::string wire = "* 1 FETCH (UID 7 BODY[] {300}\r\n" + body + " FLAGS (\\Seen))\r\n"
                           "* 2 FETCH (UID 8 BODY[] {5+}\r\nsmall)\r\nA0001 OK done\r\n";
  for (size_t piece : {1u, 3u, 39u, 41u, 64u, 4096u}) {
    // frame_all is no use here, because truncated() has to be read between calls of next().
    ResponseFramer f(limits);
    std::vector<std::string> got;
    std::vector<std::vector<uint64_t>> cut;
    for (size_t i = 0; i < wire.size(); i += piece) {
      f.feed(std::string_view(wire).substr(i, piece));
      while (auto r = f.next()) {
        got.push_back(*r);
        // truncated() belongs to the response just returned: it holds 300 for the first and is
        // empty again for the second.
        cut.push_back(f.truncated());
      }
    }
    // The checks below index both vectors, so a wrong count has to end the test here.
    ASSERT_EQ(got.size(), 3u) << piece;
    // The literal header is rewritten from {300} to {40} to match the bytes kept. Otherwise
    // parse_response would look for 260 bytes that were dropped.
    EXPECT_EQ(got[0], "* 1 FETCH (UID 7 BODY[] {40}\r\n" + body.substr(0, 40) + " FLAGS (\\Seen))") << piece;
    EXPECT_EQ(cut[0], std::vector<uint64_t>{300}) << piece;
    // A literal under the threshold passes unchanged, including the plus sign in its header.
    EXPECT_EQ(got[1], "* 2 FETCH (UID 8 BODY[] {5+}\r\nsmall)") << piece;
    EXPECT_TRUE(cut[1].empty()) << piece;
    auto fetch = as<FetchResponse>(got[0]);
    EXPECT_EQ(fetch.body, body.substr(0, 40));
  }
}

TEST(ImapResponses, StatusAndResponseCodes) {
  // Both UID sets expand to the same length and pair up by position: 304 became 3956, 319 became
  // 3957 and 320 became 3958.
  auto tagged = as<StatusResponse>("A0003 OK [COPYUID 38505 304,319:320 3956:3958] Done");
  EXPECT_EQ(tagged.tag, "A0003");
  ASSERT_TRUE(tagged.code);
  EXPECT_EQ(tagged.code->name, "COPYUID");
  EXPECT_EQ(tagged.code->uidvalidity, 38505u);
  EXPECT_EQ(tagged.code->source, (UidList{304, 319, 320}));
  EXPECT_EQ(tagged.code->destination, (UidList{3956, 3957, 3958}));
  EXPECT_EQ(tagged.text, "Done");

  auto append = as<StatusResponse>("A1 OK [APPENDUID 1797335120 4] Append completed.");
  // APPENDUID carries only the new message's UID, which goes into destination.
  EXPECT_EQ(append.code->destination, (UidList{4}));
  auto validity = as<StatusResponse>("* OK [UIDVALIDITY 3857529045] UIDs valid");
  EXPECT_EQ(validity.tag, "");
  // This value is above 2147483647, so a signed 32-bit field could not hold it.
  EXPECT_EQ(validity.code->number, 3857529045u);
  auto caps = as<StatusResponse>("* OK [CAPABILITY IMAP4rev1 literal+ ID] Dovecot ready.");
  // Capabilities are folded to upper case so that lookups need not care how the server spells
  // them; the flags below keep their case and backslash.
  EXPECT_EQ(caps.code->atoms, (std::vector<std::string>{"IMAP4REV1", "LITERAL+", "ID"}));
  auto flags = as<StatusResponse>("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited");
  EXPECT_EQ(flags.code->atoms, (std::vector<std::string>{"\\Deleted", "\\Seen", "\\*"}));
  auto no = as<StatusResponse>("a2 NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(no.status, Status::no);
  auto bye = as<StatusResponse>("* BYE Server shutting down");
  EXPECT_EQ(bye.status, Status::bye);
  EXPECT_EQ(as<ContinuationResponse>("+ eyJzdGF0dXMiOiI0MDEifQ==").text, "eyJzdGF0dXMiOiI0MDEifQ==");
  // A bare plus sign without the following space is accepted and gives empty text.
  EXPECT_EQ(as<ContinuationResponse>("+").text, "");
}

TEST(ImapResponses, DataResponses) {
  auto list = as<ListResponse>(R"(* LIST (\HasNoChildren \Sent) "/" "Sent Items")");
  EXPECT_EQ(list.flags, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(list.delimiter, "/");
  EXPECT_EQ(list.name, "Sent Items");
  auto nil_delim = as<ListResponse>(R"(* LIST (\Noselect) NIL [Gmail]/Spam)");
  // NIL means the server has no hierarchy delimiter, which is expressed as an empty string.
  EXPECT_EQ(nil_delim.delimiter, "");
  EXPECT_EQ(nil_delim.name, "[Gmail]/Spam");
  // Inside a literal the quote is an ordinary byte and needs no backslash, unlike in the quoted
  // form below.
  auto literal_name = as<ListResponse>("* LIST () \".\" {5}\r\na\"b c");
  EXPECT_EQ(literal_name.name, "a\"b c");
  auto escaped = as<ListResponse>(R"(* LIST () "\\" "a\"b\\c")");
  EXPECT_EQ(escaped.delimiter, "\\");
  EXPECT_EQ(escaped.name, "a\"b\\c");

  auto status = as<MailboxStatusResponse>("* STATUS \"&U,BTFw-\" (UIDVALIDITY 42 MESSAGES 3)");
  EXPECT_EQ(status.items.at("UIDVALIDITY"), 42u);
  EXPECT_EQ(as<SearchResponse>("* SEARCH 2 84 882").numbers, (std::vector<uint64_t>{2, 84, 882}));
  EXPECT_TRUE(as<SearchResponse>("* SEARCH").numbers.empty());
  // The trailing MODSEQ group must not add its number to the hits.
  EXPECT_EQ(as<SearchResponse>("* SEARCH 5 7 (MODSEQ 917162500)").numbers, (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(as<CountResponse>("* 18 EXISTS").number, 18u);

  auto fetch = as<FetchResponse>("* 12 FETCH (FLAGS (\\Seen $Forwarded) UID 4827 BODY[] {5}\r\nHello)");
  EXPECT_EQ(fetch.sequence, 12u);
  EXPECT_EQ(fetch.uid, 4827u);
  EXPECT_EQ(*fetch.flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(fetch.body, "Hello");
  // Only the BODY[] item fills body. The "ab" of the header section is skipped, and UID is still
  // found after that literal.
  auto sections = as<FetchResponse>("* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] {2}\r\nab UID 3 BODY[] NIL)");
  EXPECT_EQ(sections.uid, 3u);
  EXPECT_EQ(sections.body, "");
  auto id = as<IdResponse>(R"(* ID ("name" "Dovecot" "version" NIL))");
  EXPECT_EQ(id.fields, (std::vector<std::pair<std::string, std::string>>{{"name", "Dovecot"}, {"version", ""}}));
  EXPECT_TRUE(as<IdResponse>("* ID NIL").fields.empty());
  // A response without a type of its own is kept by name and not treated as an error.
  EXPECT_EQ(as<OtherResponse>("* ENABLED CONDSTORE").name, "ENABLED");
}

TEST(ImapResponses, MalformedInputIsAProtocolError) {
  const char* bad[] = {
      "garbage without a tag",
      "",
      "A1 MAYBE done",
      "* 1 FETCH (UID x)",
      "* 1 FETCH (UID 1 BODY[] {10}\r\nshort)",
      "* LIST (\\Noselect \"/\" x",
      "* LIST () \"/",
      "* SEARCH 1 two",
      "* 99999999999999999999 EXISTS",
      "* 1 FETCH (BODY[HEADER",
  };
  // The lines cover a missing tag, an unknown status, non-numeric and out-of-range numbers, a
  // literal shorter than announced, and lists, strings and sections left open.
  for (const char* line : bad) EXPECT_THROW(parse_response(line), ImapProtocolError) << line;
  // The parentheses balance, so what is at stake is the nesting depth of 200 and not a missing
  // bracket.
  std::string deep = "* 1 FETCH (X " + std::string(200, '(') + std::string(200, ')') + ")";
  EXPECT_THROW(parse_response(deep), ImapProtocolError);
}

TEST(ImapResponses, UidSets) {
  EXPECT_EQ(expand_uid_set("4,7:9"), (UidList{4, 7, 8, 9}));
  // A reversed range means the same set and comes out in ascending order.
  EXPECT_EQ(expand_uid_set("9:7"), (UidList{7, 8, 9}));
  EXPECT_FALSE(expand_uid_set("1:*"));
  EXPECT_FALSE(expand_uid_set(""));
  // Expanding this range would produce over four billion entries, so it is refused like the
  // open-ended "1:*".
  EXPECT_FALSE(expand_uid_set("1:4294967295"));
}

TEST(ImapCommands, ArgumentsAreAtomsQuotedOrLiterals) {
  // Shows a command as one string. A literal part appears as its byte count in braces followed
  // directly by its bytes, without the CRLF that IMAP puts between them.
  auto text = [](const Command& c) {
    std::string out;
    for (const auto& p : c.parts) out += p.literal ? "{" + std::to_string(p.bytes().size()) + "}" + std::string(p.bytes()) : p.text;
    return out;
  };
  EXPECT_EQ(text(cmd_login("alice@example.com", "pa ss\"\\")), R"(LOGIN alice@example.com "pa ss\"\\")");
  Command chinese = cmd_login("u", "密码");
  // Non-ASCII text cannot go into a quoted string, so the password becomes a literal and a part of
  // its own after the command text.
  ASSERT_EQ(chinese.parts.size(), 2u);
  EXPECT_TRUE(chinese.parts[1].literal);
  EXPECT_TRUE(chinese.sensitive);
  EXPECT_EQ(text(cmd_select("INBOX")), "SELECT INBOX");
  EXPECT_EQ(text(cmd_select("已发送")), "SELECT &XfJT0ZAB-");
  EXPECT_EQ(text(cmd_select("Sent Items")), "SELECT \"Sent Items\"");
  // Quotes come from the space; "&XfJT0ZAB-" and "R&-D" have none and stay bare atoms.
  EXPECT_EQ(text(cmd_select("[Gmail]/Sent Mail")), "SELECT \"[Gmail]/Sent Mail\"");
  EXPECT_EQ(text(cmd_status("R&D", "UIDVALIDITY")), "STATUS R&-D (UIDVALIDITY)");
  EXPECT_EQ(text(cmd_uid_store("5", "+FLAGS.SILENT", "\\Seen")), "UID STORE 5 +FLAGS.SILENT (\\Seen)");
  EXPECT_EQ(text(cmd_id({{"name", "Velmo"}, {"version", "1.0"}})), R"(ID ("name" "Velmo" "version" "1.0"))");
  EXPECT_EQ(text(cmd_append("Sent", "\\Seen", "18-Sep-2026 10:31:05 +0800", "abc")),
            "APPEND Sent (\\Seen) \"18-Sep-2026 10:31:05 +0800\" {3}abc");
}

TEST(ImapMailboxNames, ModifiedUtf7) {
  struct Case {
    const char* utf8;
    const char* wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"R&D", "R&-D"},
      {"已删除", "&XfJSIJZk-"},
      {"emoji 😀", "emoji &2D3eAA-"},
      {"a\tb", "a&AAk-b"},
  };
  // Encoding and decoding must be exact inverses for these names. A literal ampersand becomes
  // "&-", and the emoji takes two UTF-16 units, which are encoded together.
  for (const auto& c : cases) {
    EXPECT_EQ(utf7_encode(c.utf8), c.wire) << c.utf8;
    EXPECT_EQ(utf7_decode(c.wire), c.utf8) << c.wire;
    EXPECT_EQ(mailbox_display_name(c.wire), c.utf8) << c.wire;
  }
  // Among these are shifts without the closing hyphen, a character outside the alphabet, the
  // emoji's encoding with its tail missing, and raw non-ASCII bytes.
  for (const char* bad : {"&", "&U,BTFw", "&Jjo!", "&AGE-", "&2D3e-", "caf\xC3\xA9", "&ZeVnLIqe"}) {
    EXPECT_FALSE(utf7_decode(bad)) << bad;
  }
  // A name that is not valid modified UTF-7 is shown as the server wrote it.
  EXPECT_EQ(mailbox_display_name("Foo&Bar"), "Foo&Bar");
  // The lone byte is not valid UTF-8, so it becomes U+FFFD and the displayed name stays valid
  // text.
  EXPECT_EQ(mailbox_display_name("caf\xE9"), "caf\xEF\xBF\xBD");
}
