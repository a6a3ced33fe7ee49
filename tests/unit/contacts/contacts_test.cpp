// The self-filling address book: sightings, manual names that collection
// leaves alone, aggregation per address across accounts, edits that move group
// memberships, and the race of two first sightings.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::contacts;

namespace {

// Sets up two accounts, because contact rows are kept per account and the accounts' own addresses
// must stay out of the book.
class ContactsTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(id, email, imap_server) VALUES (1, 'me@a.example', 'x'), (2, 'me@b.example', 'x')");
  }
};

// Runs fn and returns the kind of the Error it throws, copying the text to message when one is
// given. If nothing is thrown, the test is marked failed and cancelled is returned, a kind no
// caller here expects. Exceptions of other types pass through.
ErrorKind kind_of(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::cancelled;
}

}  // namespace

TEST_F(ContactsTest, SightingsCountAndManualNamesStay) {
  // Capitals and the trailing space are normalised away, so this call and the next count as two
  // sightings of one contact.
  collect_sender("Zhang@Corp.example ", "张三", 1);
  collect_sender("zhang@corp.example", "", 1);  // an empty name keeps the old one
  auto c = list_contacts_agg({});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].email, "zhang@corp.example");
  EXPECT_EQ(c[0].name, "张三");
  EXPECT_EQ(c[0].use_count, 2);

  // Only the name is set in the edit. It also turns the source into "user", after which a sighting
  // still raises the count but no longer changes the name.
  update_contact(c[0].id, {.name = "张总"});
  collect_sender("zhang@corp.example", "Zhang San", 1);
  auto after = get_contact(c[0].id);
  EXPECT_EQ(after.name, "张总");
  EXPECT_EQ(after.use_count, 3);
  EXPECT_EQ(after.sources, std::vector<std::string>{"user"});

  // With collection switched off a new address is not recorded, so the total stays at 1.
  db::set_setting("contacts_auto_collect", false);
  collect_sender("new@corp.example", "新", 1);
  EXPECT_EQ(view_counts().all, 1);
}

TEST_F(ContactsTest, SentListsAndExtraction) {
  // Quoted names keep their commas; pieces without a valid address are handled
  // but record nothing.
  EXPECT_EQ(collect_addresses(R"("Doe, John" <John@X.example>, li@y.example; bogus, a@nodot)", 2), 4);
  auto rows = list_contacts_agg({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(contact_rows("john@x.example").at(0).name, "Doe, John");
  // Extraction lowercases, drops repeats and keeps the order of first appearance. It does not
  // validate, so "junk" stays in the result although collection would not record it.
  EXPECT_EQ(extract_addresses(R"(A <a@x.example>, a@x.example, "B" <B@x.example>, junk)"),
            (std::vector<std::string>{"a@x.example", "b@x.example", "junk"}));
}

// Only correspondents are collected: not the user's own accounts, not machine
// senders, not mail from lists; and whom the user writes to comes first.
TEST_F(ContactsTest, CollectionLeavesOutMachinesListsAndOwnAddresses) {
  // The near misses "noreplyfan" and "reply" show that the machine names are not matched as mere
  // prefixes or substrings, while case, separators and a "+bills" tag do not hide one.
  struct Case {
    const char* address;
    bool collected;
  } cases[] = {
      {"Friend@x.example", true},         {"ME@a.example", false},         {"me@b.example", false},
      {"noreply@x.example", false},       {"no-reply@x.example", false},   {"No_Reply+bills@x.example", false},
      {"donotreply@x.example", false},    {"mailer-daemon@x.example", false}, {"noreplyfan@x.example", true},
      {"reply@x.example", true},
  };
  for (const auto& c : cases) {
    collect_sender(c.address, "", 1);
    collect_addresses(std::string("Name <") + c.address + ">", 2);
    // Each address is seen once as a sender for account 1 and once as a recipient for account 2,
    // so a collected one has two rows, one per account.
    EXPECT_EQ(contact_rows(c.address).size(), c.collected ? 2u : 0u) << c.address;
  }
  collect_sender("news@lists.example", "News", 1, /*list_mail=*/true);
  EXPECT_TRUE(contact_rows("news@lists.example").empty());

  // Heard from often, written to once: the one written to comes first.
  for (int i = 0; i < 5; ++i) collect_sender("often@x.example", "", 1);
  collect_addresses("written@x.example", 1);
  // Addresses from the table above match this query too, so the check compares two positions
  // instead of expecting fixed indexes.
  const auto s = suggest("x.example", 20);
  ASSERT_GE(s.size(), 2u);
  std::vector<std::string> order;
  for (const auto& item : s) order.push_back(item.email);
  EXPECT_LT(std::find(order.begin(), order.end(), "written@x.example") - order.begin(),
            std::find(order.begin(), order.end(), "often@x.example") - order.begin());
}

TEST_F(ContactsTest, AggregationAcrossAccountsSuggestionsAndFilters) {
  collect_sender("shared@x.example", "共享", 1);
  collect_sender("shared@x.example", "", 2);
  collect_sender("shared@x.example", "", 2);
  collect_sender("rare@x.example", "Rare", 1);
  create_contact("Manual@x.example", " 手工 ", "123", "");

  auto all = list_contacts_agg({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].email, "shared@x.example");
  EXPECT_EQ(all[0].account_rows, 2);
  // One sighting in account 1 and two in account 2 add up to 3. The name survives although the
  // later sightings brought none.
  EXPECT_EQ(all[0].use_count, 3);
  EXPECT_EQ(all[0].sources, std::vector<std::string>{"collected"});

  EXPECT_EQ(list_contacts_agg({.source = "manual"}).size(), 1u);
  // An unknown source value filters nothing, so all three addresses come back.
  EXPECT_EQ(list_contacts_agg({.source = "other"}).size(), 3u);
  EXPECT_EQ(list_contacts_agg({.q = "RARE"}).size(), 1u);  // names match ASCII case-insensitively
  EXPECT_EQ(list_contacts_agg({.q = "%"}).size(), 0u);     // literal, not a wildcard

  auto s = suggest("", 50);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].email, "shared@x.example");
  // This search matches the name, which was trimmed when stored; the address holds none of these
  // characters.
  EXPECT_EQ(suggest("手工", 8).at(0).email, "manual@x.example");

  auto counts = view_counts();
  // Counts are per address, not per row: four rows are stored, but the shared address counts once.
  EXPECT_EQ(counts.all, 3);
  EXPECT_EQ(counts.auto_collected, 2);
  EXPECT_EQ(counts.manual, 1);
  EXPECT_EQ(counts.ungrouped, 3);
}

TEST_F(ContactsTest, ManualCreateAndEditRules) {
  collect_sender("only@x.example", "", 1);
  EXPECT_NO_THROW(create_contact("only@x.example", "", "", ""));  // collected rows don't count
  std::string msg;
  // The contact made just above is manual, so the same address in other capitals is now refused.
  EXPECT_EQ(kind_of([] { create_contact("ONLY@x.example", "", "", ""); }, &msg), ErrorKind::invalid_input);
  EXPECT_EQ(msg, EMAIL_EXISTS);
  EXPECT_EQ(kind_of([] { create_contact("no-at", "", "", ""); }, &msg), ErrorKind::invalid_input);
  EXPECT_EQ(msg, EMAIL_INVALID);

  auto other = create_contact("other@x.example", "", "", "");
  // An edit obeys the same uniqueness rule as creation, so it cannot move a contact onto another
  // manual one's address.
  EXPECT_EQ(kind_of([&] { update_contact(other.id, {.email = "only@x.example"}); }, &msg), ErrorKind::invalid_input);
  EXPECT_EQ(msg, EMAIL_EXISTS);
  EXPECT_EQ(kind_of([] { update_contact(9999, {.name = "x"}); }, &msg), ErrorKind::not_found);
  EXPECT_EQ(msg, CONTACT_NOT_FOUND);
}

TEST_F(ContactsTest, GroupsFollowAddresses) {
  auto a = create_contact("a@x.example", "", "", "");
  create_contact("b@x.example", "", "", "");
  // The name is trimmed before it is checked, so the plain form clashes with this group below and
  // a name of spaces counts as empty.
  auto g = create_group(" 客户 ");
  EXPECT_EQ(g.name, "客户");
  std::string msg;
  EXPECT_EQ(kind_of([] { create_group("客户"); }, &msg), ErrorKind::invalid_input);
  EXPECT_EQ(msg, GROUP_NAME_TAKEN);
  EXPECT_EQ(kind_of([] { create_group("  "); }, &msg), ErrorKind::invalid_input);
  EXPECT_EQ(msg, GROUP_NAME_EMPTY);

  // Unknown addresses and duplicates are skipped.
  EXPECT_EQ(add_members(g.id, {"A@x.example", "a@x.example", "b@x.example", "nobody@x.example"}), 2);
  // The result counts only new memberships, so adding an existing member gives 0.
  EXPECT_EQ(add_members(g.id, {"a@x.example"}), 0);

  // Changing the address must carry the membership along, otherwise the group would still list the
  // old address.
  update_contact(a.id, {.email = "a2@x.example"});
  auto groups = list_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"a2@x.example", "b@x.example"}));
  EXPECT_EQ(list_contacts_agg({.group_id = g.id}).size(), 2u);

  delete_contact(a.id);
  // Deleting a contact also takes it out of its groups, while the group itself stays.
  EXPECT_EQ(list_groups()[0].members, std::vector<std::string>{"b@x.example"});
  // The repeated address is counted once, because only one membership is there to remove.
  EXPECT_EQ(remove_members(g.id, {"b@x.example", "b@x.example"}), 1);
  EXPECT_EQ(kind_of([] { add_members(424242, {"b@x.example"}); }, &msg), ErrorKind::not_found);
  EXPECT_EQ(msg, GROUP_NOT_FOUND);
  delete_group(g.id);
  EXPECT_TRUE(list_groups().empty());
}

// Four threads record the same 25 addresses, so each address has four sightings competing to be
// the first. A lost update would leave a count below 4, and a duplicate row would show as a wrong
// total.
TEST_F(ContactsTest, ConcurrentFirstSightingsCountEveryOne) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) upsert_contact("race" + std::to_string(i) + "@x.example", "", 1);
      // The connection belongs to the thread that used it, so each thread closes its own before it
      // ends.
      db::close_thread_conn();
    });
  }
  for (auto& t : threads) t.join();
  // The limit lies well above 25, so surplus rows would show up instead of being cut off.
  auto rows = list_contacts_agg({.limit = 500});
  ASSERT_EQ(rows.size(), 25u);
  for (const auto& r : rows) EXPECT_EQ(r.use_count, 4) << r.email;
}
