// Which ways out of a mailing list a List-Unsubscribe header offers: only
// https addresses and plain mailto addresses count, one-click needs both the
// https address and List-Unsubscribe-Post.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/list_unsubscribe.hpp"
#include "mail/mime.hpp"

using namespace velmo;
using namespace velmo::mail;

// Follows a List-Unsubscribe header from raw text to the choices it yields. unsubscribe_ways picks
// at most one https and one mailto address, unsubscribe_methods turns them into a JSON list, and
// parse_mailto splits an address into recipient, subject and body. The last part takes the header
// text and the one-click flag from a parsed message.
TEST(ListUnsubscribe, WaysAHeaderOffers) {
  struct Case {
    const char* header;
    bool post;
    const char* https;
    const char* mailto;
    Json methods;
  };
  // With the post flag an https address yields both one_click and open_url, without it only
  // open_url. The scheme is matched in any case but returned as written, and a mailto with two
  // recipients is refused.
  const Case cases[] = {
      {"<mailto:leave@list.test?subject=unsubscribe>, <https://list.test/u?id=1>", true, "https://list.test/u?id=1",
       "mailto:leave@list.test?subject=unsubscribe", Json{"one_click", "mailto", "open_url"}},
      {"<https://list.test/u>", false, "https://list.test/u", "", Json{"open_url"}},
      {"<http://list.test/u>, <MAILTO:leave@list.test>", true, "", "MAILTO:leave@list.test", Json{"mailto"}},
      {"<javascript:alert(1)>, <mailto:a@b.test,c@d.test>", true, "", "", nullptr},
      {"<https://list.test/a b>", false, "", "", nullptr},
      {"no brackets https://list.test/u", false, "", "", nullptr},
      {"", true, "", "", nullptr},
  };
  for (const auto& c : cases) {
    UnsubscribeWays w = unsubscribe_ways(c.header, c.post);
    EXPECT_EQ(w.https, c.https) << c.header;
    EXPECT_EQ(w.mailto, c.mailto) << c.header;
    Json m = unsubscribe_methods(w);
    // With no usable way the result is null, so it must not be indexed by "methods".
    EXPECT_EQ(m.is_null() ? Json(nullptr) : m["methods"], c.methods) << c.header;
  }
  auto m = parse_mailto("mailto:leave%2Bme@list.test?subject=%E9%80%80%E8%AE%A2&body=please");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to, "leave+me@list.test");
  EXPECT_EQ(m->subject, "退订");
  EXPECT_EQ(m->body, "please");
  // An address without a subject gets "unsubscribe" as its default.
  EXPECT_EQ(parse_mailto("mailto:leave@list.test")->subject, "unsubscribe");

  // As parsed from a message.
  ParsedMessage p = parse_message(
      "From: a@list.test\r\nList-Unsubscribe: <https://list.test/u>\r\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nbody\r\n");
  EXPECT_EQ(p.list_unsubscribe, "<https://list.test/u>");
  EXPECT_TRUE(p.unsubscribe_one_click);
  EXPECT_TRUE(p.list_mail);
}
