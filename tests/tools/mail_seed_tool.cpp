// Test tool: puts one stored message with attachment files into a data
// directory, as a sync would have left it, for browser tests that need mail
// without a mail server.
//
//   VELMO_DATA_DIR=DIR mail_seed_tool < recipe.json
//     recipe: {"subject", "attachments": [{"filename", "mime", "content"}], "settings": {key: value}}
//     prints {"email_id", "attachments": [attachment ids in order]}
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "util/config.hpp"

int main() {
  using namespace velmo;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json recipe = Json::parse(input);
  db::run_migrations();
  auto& c = db::get_conn();
  c.run("INSERT OR IGNORE INTO accounts(id, email, imap_server) VALUES(1, 'seed@example.com', 'localhost')");
  c.run("INSERT INTO emails(account_id, folder, uid, subject, has_attachments) VALUES(1, 'INBOX', "
        "(SELECT COALESCE(MAX(uid), 0) + 1 FROM emails), ?, 1)",
        {recipe.value("subject", std::string("seed"))});
  long long email_id = c.last_insert_id();
  auto dir = config::data_dir() / "accounts" / "1" / "attachments" / std::to_string(email_id);
  std::filesystem::create_directories(dir);
  Json ids = Json::array();
  size_t index = 0;
  for (const auto& a : recipe.value("attachments", Json::array())) {
    std::string name = a.at("filename").get<std::string>();
    std::string content = a.at("content").get<std::string>();
    auto path = dir / (std::to_string(index++) + "_" + name);
    std::ofstream(path, std::ios::binary) << content;
    c.run("INSERT INTO attachments(email_id, filename, mime, size, path) VALUES(?, ?, ?, ?, ?)",
          {email_id, name, a.at("mime").get<std::string>(), static_cast<long long>(content.size()), path.string()});
    ids.push_back(c.last_insert_id());
  }
  Json settings = recipe.value("settings", Json::object());
  for (const auto& [key, value] : settings.items()) db::set_setting(key, value);
  std::cout << Json{{"email_id", email_id}, {"attachments", ids}}.dump() << '\n';
  return 0;
}
