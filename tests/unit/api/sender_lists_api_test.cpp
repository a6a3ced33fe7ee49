// The sender-list routes: adding with trimming, lower case and moving between
// lists, the refusals, listing, removal, and the image-trust list taking
// effect in the message view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

class SenderListsApi : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
  }
  Json add(const std::string& pattern, const std::string& list_type) {
    auto res = send(*service_, "POST", "/api/sender-lists", Json{{"pattern", pattern}, {"list_type", list_type}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return body_json(res);
  }
  Json lists() {
    auto res = get(*service_, "/api/sender-lists");
    EXPECT_EQ(res.status, 200) << res.body;
    return body_json(res);
  }
  std::unique_ptr<app::Service> service_;
};

TEST_F(SenderListsApi, AddStoresTrimmedLowerCaseAndMovesBetweenLists) {
  Json first = add("  Boss@Example.COM ", "whitelist");
  EXPECT_EQ(first["ok"], true);
  EXPECT_FALSE(first.contains("moved"));
  long long id = first["id"];

  Json again = add("boss@example.com", "whitelist");
  EXPECT_EQ(again, (Json{{"ok", true}, {"id", id}}));  // same entry, not moved
  Json l = lists();
  EXPECT_EQ(l["whitelist"], Json::parse(R"(["boss@example.com"])"));
  EXPECT_EQ(l["blacklist"], Json::array());

  Json moved = add("BOSS@example.com", "blacklist");
  EXPECT_EQ(moved, (Json{{"ok", true}, {"id", id}, {"moved", true}}));
  l = lists();
  EXPECT_EQ(l["whitelist"], Json::array());
  EXPECT_EQ(l["blacklist"], Json::parse(R"(["boss@example.com"])"));
  ASSERT_EQ(l["entries"].size(), 1u);
  EXPECT_EQ(l["entries"][0]["list_type"], "blacklist");
}

TEST_F(SenderListsApi, ListsEntriesNewestFirst) {
  long long w = add("@friends.example", "whitelist")["id"];
  long long i = add("news@shop.example", "image_trust")["id"];
  long long b = add("@junk.example", "blacklist")["id"];
  Json l = lists();
  EXPECT_EQ(l["whitelist"], Json::parse(R"(["@friends.example"])"));
  EXPECT_EQ(l["blacklist"], Json::parse(R"(["@junk.example"])"));
  EXPECT_FALSE(l.contains("image_trust"));
  ASSERT_EQ(l["entries"].size(), 3u);
  std::vector<long long> ids;
  for (const auto& e : l["entries"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<long long>{b, i, w}));
  Json e = l["entries"][1];
  EXPECT_EQ(e["pattern"], "news@shop.example");
  EXPECT_EQ(e["list_type"], "image_trust");
  EXPECT_TRUE(e["created_at"].is_string());
  EXPECT_EQ(e.size(), 4u);

  contacts::SenderLists all = contacts::get_sender_lists();
  EXPECT_EQ(all.image_trust, (std::vector<std::string>{"news@shop.example"}));
}

TEST_F(SenderListsApi, RefusedAdds) {
  constexpr const char* kPattern = "请填写邮箱地址或以 @ 开头的域名";
  constexpr const char* kListType = "list_type 需为 whitelist/blacklist/image_trust";
  struct Case {
    const char* body;
    int status;
    const char* detail;  // nullptr: a validation list
  } cases[] = {
      {R"({"pattern": "example.com", "list_type": "blacklist"})", 400, kPattern},
      {R"({"pattern": "   ", "list_type": "whitelist"})", 400, kPattern},
      {R"({"pattern": "a@b.example", "list_type": "greylist"})", 400, kListType},
      {R"({"pattern": "no-at", "list_type": "Whitelist"})", 400, kListType},  // the list is checked first
      {R"({"list_type": "whitelist"})", 422, nullptr},
      {R"({"pattern": "a@b.example"})", 422, nullptr},
      {R"({"pattern": 5, "list_type": "whitelist"})", 422, nullptr},
  };
  for (const auto& k : cases) {
    auto res = send(*service_, "POST", "/api/sender-lists", k.body);
    EXPECT_EQ(res.status, k.status) << k.body;
    Json detail = body_json(res)["detail"];
    if (k.detail) {
      EXPECT_EQ(detail, k.detail) << k.body;
    } else {
      EXPECT_TRUE(detail.is_array()) << k.body;
    }
  }
  EXPECT_EQ(lists()["entries"], Json::array());
}

TEST_F(SenderListsApi, DeleteAnswersOkWhetherOrNotTheEntryExists) {
  long long id = add("a@b.example", "blacklist")["id"];
  add("c@d.example", "blacklist");
  for (long long target : {id, id, 9999LL}) {
    auto res = send(*service_, "DELETE", "/api/sender-lists/" + std::to_string(target), "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body_json(res), (Json{{"ok", true}}));
  }
  EXPECT_EQ(lists()["blacklist"], Json::parse(R"(["c@d.example"])"));
  EXPECT_EQ(send(*service_, "DELETE", "/api/sender-lists/abc", "").status, 422);
}

TEST_F(SenderListsApi, TrustedSenderShowsRemoteImages) {
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server, color) VALUES(1, 'me@example.com', 'x', '#111111')");
  c.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email, body_html) VALUES(1, 'INBOX', 1, 'news', "
        "'News@Shop.Example', '<p>Hi</p><img src=\"https://track.example/p.png\">')");
  std::string path = "/api/emails/" + std::to_string(c.last_insert_id());
  auto view = [&] {
    auto res = get(*service_, path);
    EXPECT_EQ(res.status, 200) << res.body;
    return body_json(res);
  };
  EXPECT_EQ(view()["remote_blocked"], 1);
  add("@shop.example", "blacklist");  // another list does not trust
  EXPECT_EQ(view()["remote_blocked"], 1);

  EXPECT_EQ(add(" news@shop.example ", "image_trust").contains("moved"), false);
  Json m = view();
  EXPECT_EQ(m["remote_blocked"], 0);
  EXPECT_NE(m["body_html"].get<std::string>().find("https://track.example/p.png"), std::string::npos);
}

}  // namespace
