// The matching rule of the sender lists: exact addresses, whole domains
// without their subdomains, case and blanks ignored, and the whitelist
// deciding before the blacklist.
#include <gtest/gtest.h>

#include "contacts/sender_lists.hpp"

using namespace velmo;

TEST(SenderListMatch, PatternRules) {
  struct Case {
    const char* sender;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"boss@example.com", "boss@example.com", true},
      {"  Boss@EXAMPLE.com ", "boss@example.com", true},  // sender trimmed and lower-cased
      {"boss@example.com", " BOSS@example.com", true},
      {"other@example.com", "boss@example.com", false},
      {"xboss@example.com", "boss@example.com", false},  // an address is not a suffix
      {"a@shop.example", "@shop.example", true},
      {"A@SHOP.Example", "@shop.example", true},
      {"a@mail.shop.example", "@shop.example", false},  // subdomain
      {"a@badshop.example", "@shop.example", false},
      {"a@shop.example.org", "@shop.example", false},
      {"odd@name@shop.example", "@shop.example", true},  // the part after the last "@"
      {"shop.example", "@shop.example", false},
      {"", "@shop.example", false},
      {"   ", "", false},
      {"a@shop.example", "", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(contacts::sender_matches(k.sender, k.pattern), k.matches) << k.sender << " ~ " << k.pattern;
  }
}

TEST(SenderListMatch, WhitelistDecidesFirstAndImageTrustIsIgnored) {
  contacts::SenderLists lists{.whitelist = {"@friends.example"},
                             .blacklist = {"spam@friends.example", "@junk.example"},
                             .image_trust = {"news@shop.example"}};
  struct Case {
    const char* sender;
    std::optional<std::string_view> list;
  } cases[] = {
      {"Spam@Friends.Example", contacts::LIST_WHITELIST},
      {"x@junk.example", contacts::LIST_BLACKLIST},
      {"news@shop.example", std::nullopt},
      {"x@sub.junk.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(contacts::match_sender_list(k.sender, lists), k.list) << k.sender;
  EXPECT_EQ(contacts::match_sender_list("x@junk.example", {}), std::nullopt);
}
