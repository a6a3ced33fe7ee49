// Completing older stored mail from the server (see header_refresh.hpp).
#include "sync/header_refresh.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/errors.hpp"
#include "store/threads.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::sync {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("header-refresh");
  return logger;
}

// The full-text row of a message as the index's triggers write it; a
// contentless index forgets a row only when given the values it was made from.
std::string _index_row_sql(bool remove) {
  return std::string("INSERT INTO emails_fts(") + (remove ? "emails_fts, " : "") +
         "rowid, subject, sender_text, body_text, to_text, cc_text) SELECT " + (remove ? "'delete', " : "") +
         "id, subject, sender_name || ' ' || sender_email, body_text, " + db::search_addresses_sql("recipients") + ", " +
         db::search_addresses_sql("cc") + " FROM emails WHERE id = ?";
}

std::string _json_list(const std::vector<std::string>& list) { return Json(list).dump(); }

struct Row {
  long long id;
  long long uid;
};

// Writes what the server answered for one folder's batch; returns {refreshed, gone}.
std::pair<int, int> _apply(const std::vector<Row>& rows, const std::map<long long, mail::ParsedMessage>& got) {
  return db::tx([&](db::Connection& c) {
    int refreshed = 0, gone = 0;
    for (const Row& r : rows) {
      auto it = got.find(r.uid);
      if (it == got.end()) {
        c.run("UPDATE emails SET headers_done = 1 WHERE id = ?", {r.id});
        ++gone;
        continue;
      }
      const mail::ParsedMessage& m = it->second;
      c.run(_index_row_sql(true), {r.id});
      c.run("UPDATE emails SET recipients = ?, cc = ?, in_reply_to = ?, refs = ?, list_unsubscribe = ?, "
            "unsubscribe_one_click = ?, headers_done = 1 WHERE id = ?",
            {_json_list(m.recipients), _json_list(m.cc), m.in_reply_to, text::join(m.references, " "),
             m.list_unsubscribe, m.unsubscribe_one_click, r.id});
      c.run(_index_row_sql(false), {r.id});
      store::thread_message(r.id);  // joins what its references name
      ++refreshed;
    }
    return std::make_pair(refreshed, gone);
  });
}

}  // namespace

HeaderRefreshResult refresh_stored_headers(std::stop_token stop) {
  HeaderRefreshResult result;
  auto& conn = db::get_conn();
  if (db::search_index_pending(conn)) return result;
  std::vector<std::pair<long long, std::string>> folders;
  for (const auto& r : conn.all("SELECT DISTINCT account_id, folder FROM emails INDEXED BY idx_emails_headers_pending "
                                "WHERE headers_done = 0 ORDER BY account_id, folder")) {
    folders.emplace_back(r.integer("account_id"), r.text("folder"));
  }
  std::map<long long, std::unique_ptr<mail::imap::ImapSession>> sessions;
  std::set<long long> unreachable;
  int budget = HEADER_REFRESH_PER_TICK;
  for (const auto& [account, folder] : folders) {
    while (budget > 0 && !stop.stop_requested() && !unreachable.count(account)) {
      // Newest first: the conversations the user is reading now come together first.
      std::vector<Row> rows;
      std::vector<long long> uids;
      conn.each("SELECT id, uid FROM emails INDEXED BY idx_emails_headers_pending "
                "WHERE headers_done = 0 AND account_id = ? AND folder = ? ORDER BY uid DESC LIMIT ?",
                {account, folder, static_cast<long long>(HEADER_REFRESH_BATCH)}, [&](const db::Row& r) {
                  rows.push_back({r.integer("id"), r.integer("uid")});
                  uids.push_back(r.integer("uid"));
                  return true;
                });
      if (rows.empty()) break;
      std::map<long long, mail::ParsedMessage> got;
      try {
        auto& session = sessions[account];
        if (!session) session = mail::open_imap(mail::load_account(account));
        got = mail::imap::fetch_address_headers(*session, folder, uids);
      } catch (const mail::imap::ImapAuthError& e) {
        _log().warning("账号 {} 登录失败，旧邮件的邮件头稍后再补: {}", account, e.what());
        ++result.failed;
        sessions.erase(account);
        unreachable.insert(account);
        break;
      } catch (const mail::imap::ImapCommandError& e) {
        // The server refuses this folder (gone, or never on the server): its
        // rows stay as they are, and nothing asks again every minute.
        _log().info("文件夹 {} 无法读取邮件头（{}），不再补全", folder, e.what());
        conn.run("UPDATE emails SET headers_done = 1 WHERE headers_done = 0 AND account_id = ? AND folder = ?",
                 {account, folder});
        break;
      } catch (const std::exception& e) {
        // The account or this folder is left for a later tick.
        _log().warning("账号 {} 文件夹 {} 的邮件头暂未补全: {}", account, folder, e.what());
        ++result.failed;
        sessions.erase(account);
        unreachable.insert(account);
        break;
      }
      auto [refreshed, gone] = _apply(rows, got);
      result.refreshed += refreshed;
      result.gone += gone;
      budget -= static_cast<int>(rows.size());
    }
  }
  if (result.refreshed > 0) _log().info("已从服务器补全 {} 封旧邮件的收件人与会话信息", result.refreshed);
  return result;
}

}  // namespace velmo::sync
