// The read tools: searching and listing messages, reading one, folders,
// contacts, the mailbox overview, long-term memories, skills, templates and
// signatures. They never change anything, so several may run side by side on
// worker threads, each with its own database connection.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/registry.hpp"
#include "agent/skills.hpp"
#include "agent/tools/tools.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "html/mail_html.hpp"
#include "store/email_list.hpp"
#include "store/folder_cache.hpp"
#include "store/search_sql.hpp"
#include "store/thread_list.hpp"
#include "util/text.hpp"

namespace velmo::agent::ops {

namespace {

// Archived-locally mail waits for its move to the server archive and is not
// shown; order by the sort date, undated mail last.
constexpr const char* ORDER = " ORDER BY COALESCE(date_sort, date) IS NULL, COALESCE(date_sort, date) DESC, id DESC";

// An integer account_id in the arguments wins, then the whole scope, then the primary account when
// it is not 0. With none of these the list is empty, which _in_list turns into a condition that
// matches no row.
std::vector<long long> _accounts(const Json& args, long long primary, const Scope& scope) {
  if (args.contains("account_id") && args["account_id"].is_number_integer()) return {args["account_id"].get<long long>()};
  if (!scope.empty()) return scope;
  if (primary) return {primary};
  return {};
}

// Builds the text after IN and appends the ids to params in the same step: {3, 7} gives "(?, ?)"
// and two parameters. Placeholders are bound by position, so call it exactly when the parameters
// before this clause are in params and those after it are not.
std::string _in_list(const std::vector<long long>& ids, std::vector<db::Param>& params) {
  // "x IN (NULL)" is not true for any x, so an empty list selects nothing while the SQL stays
  // valid.
  if (ids.empty()) return "(NULL)";
  std::string s = "(";
  for (size_t i = 0; i < ids.size(); ++i) {
    s += i ? ", ?" : "?";
    params.emplace_back(ids[i]);
  }
  return s + ")";
}

// A missing key, a value of another type and a string of blanks all come back empty, so callers
// test only for empty to know whether a filter was given.
std::string _opt_str(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

// With default 10 and cap 50, a limit of 200 gives 50, and -5, 0 or the string "20" gives 10. The
// cap is applied last, so it also bounds the default.
long long _limit(const Json& args, long long def, long long cap) {
  long long n = args.contains("limit") && args["limit"].is_number_integer() ? args["limit"].get<long long>() : 0;
  if (n <= 0) n = def;  // a negative limit is read like a missing one
  return std::min(n, cap);
}

std::string _from(const db::Row& r) {
  std::string name = r.text("sender_name");
  return name.empty() ? r.text("sender_email") : name;
}

}  // namespace

// Each filter adds its SQL text to where and its values to params in the same order, because the
// joined text binds its "?" by position. A new filter must add both at the same point, and no
// condition may be inserted ahead of earlier ones.
Json search_emails(const Json& args, long long primary, const Scope& scope) {
  long long limit = _limit(args, 10, 50);
  std::vector<std::string> where = {"archived_local = 0"};
  std::vector<db::Param> params;
  // The same query language as the search box: words, phrases, from:, is:unread…
  store::SearchQuery query = store::parse_search(_opt_str(args, "q"));
  if (!query.empty()) {
    // The second argument tells search_sql whether the full-text index is ready. The query may
    // come back as a MATCH text, as plain conditions or as both, so each part is added on its own.
    store::SearchSql search = store::search_sql(query, !db::search_index_pending(db::get_conn()));
    if (!search.match.empty()) {
      where.push_back("e.id IN (SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?)");
      // The MATCH text is bound before the other search parameters because its clause was pushed
      // before their conditions.
      params.emplace_back(search.match);
    }
    where.insert(where.end(), search.conditions.begin(), search.conditions.end());
    params.insert(params.end(), search.params.begin(), search.params.end());
  }
  if (std::string s = _opt_str(args, "sender"); !s.empty()) {
    where.push_back("(sender_email LIKE ? ESCAPE '\\' OR sender_name LIKE ? ESCAPE '\\')");
    // The pattern matches anywhere in the address or the name. The user's text goes through
    // like_escape first, which goes with the ESCAPE clause in the condition, and the pattern is
    // bound twice, once per column.
    std::string p = "%" + store::like_escape(s) + "%";
    params.emplace_back(p);
    params.emplace_back(p);
  }
  if (std::string c = _opt_str(args, "category"); !c.empty()) {
    where.push_back("category = ?");
    params.emplace_back(c);
  }
  // Three states: true keeps unread mail, false keeps read mail, and a missing or non-boolean
  // value leaves both in.
  if (args.contains("unread") && args["unread"].is_boolean())
    where.push_back(args["unread"].get<bool>() ? "is_read = 0" : "is_read = 1");
  // Unlike unread, false here adds no condition; it does not ask for mail that needs no reply.
  if (args.contains("needs_reply") && args["needs_reply"].is_boolean() && args["needs_reply"].get<bool>())
    where.push_back("needs_reply = 1");
  where.push_back("account_id IN " + _in_list(_accounts(args, primary, scope), params));
  // A missing folder and "all" in any letter case take the same branch: every folder except Junk
  // and Trash, unless the query text names a folder itself. Any other value is matched exactly, so
  // "Junk" does search Junk.
  std::string folder = _opt_str(args, "folder");
  if (!folder.empty() && text::lower_ascii(folder) != "all") {
    where.push_back("folder = ?");
    params.emplace_back(folder);
  } else if (!query.has_folder()) {
    where.push_back("folder NOT IN ('Junk', 'Trash')");
  }
  // Dates are compared as text. A bare "2024-05-01" sorts before "2024-05-01T08:00:00", so mail of
  // that first day is included. Mail without any date fails the comparison and drops out once a
  // bound is given.
  if (std::string f = _opt_str(args, "date_from"); !f.empty()) {
    where.push_back("COALESCE(date_sort, date) >= ?");
    params.emplace_back(f);
  }
  // Both sides are cut to the ten characters of the date, which makes the last day inclusive: with
  // "2024-05-31", mail stored as "2024-05-31T18:00:00" still matches, where comparing the full
  // text would lose it.
  if (std::string t = _opt_str(args, "date_to"); !t.empty()) {
    where.push_back("substr(COALESCE(date_sort, date), 1, 10) <= ?");
    params.emplace_back(text::utf8_prefix(t, 10));
  }
  // LIMIT is the last placeholder of the statement, so its value must be pushed after all filter
  // values.
  params.emplace_back(limit);
  // The alias e is required, since the full-text condition refers to e.id.
  auto rows = db::get_conn().all_vec("SELECT id, subject, sender_name, sender_email, date, snippet, is_read FROM emails e WHERE " +
                                         text::join(where, " AND ") + ORDER + " LIMIT ?",
                                     params);
  // An empty result has no "emails" key, only a zero count and a hint that tells the model to
  // report it honestly and which filters to try next. Code reading the result should go by count.
  if (rows.empty())
    return Json{{"count", 0},
                {"hint", "未命中。0 结果是正常结论，请如实告知用户，不要编造。可尝试：改用 category/sender/folder 过滤、放宽关键词，或先 digest_stats 看分类分布。"}};
  Json emails = Json::array();
  for (const auto& r : rows)
    emails.push_back(Json{{"id", r.integer("id")},
                          {"subject", r.text("subject")},
                          {"from", _from(r)},
                          {"date", r.opt_text("date") ? Json(*r.opt_text("date")) : Json(nullptr)},
                          {"snippet", text::utf8_prefix(r.text("snippet"), 80)},
                          {"unread", r.integer("is_read") == 0}});
  return Json{{"count", emails.size()}, {"emails", emails}};
}

// Lists one folder of the chosen accounts, INBOX by default. The folder name is compared as given,
// so "all" has no special meaning here as it has in search_emails.
Json list_recent_emails(const Json& args, long long primary, const Scope& scope) {
  long long limit = _limit(args, 10, MAX_LIST);
  std::string folder = _opt_str(args, "folder");
  if (folder.empty()) folder = "INBOX";
  std::vector<db::Param> params;
  std::string sql = "SELECT id, subject, sender_name, sender_email, date, is_read FROM emails WHERE account_id IN " +
                    _in_list(_accounts(args, primary, scope), params) + " AND folder = ? AND archived_local = 0" +
                    ORDER + " LIMIT ?";
  // The account ids were already pushed by _in_list while the SQL text was built; folder and limit
  // follow in the order of their placeholders.
  params.emplace_back(folder);
  params.emplace_back(limit);
  Json emails = Json::array();
  for (const auto& r : db::get_conn().all_vec(sql, params))
    emails.push_back(Json{{"id", r.integer("id")},
                          {"subject", r.text("subject")},
                          {"from", _from(r)},
                          {"date", r.opt_text("date") ? Json(*r.opt_text("date")) : Json(nullptr)},
                          {"unread", r.integer("is_read") == 0}});
  return Json{{"count", emails.size()}, {"emails", emails}};
}

// Loads the message's row for the scope check first and fetches the content only afterwards. A
// missing email_id becomes 0 and goes through the same lookup, where no row gives the error
// result.
Json read_email(const Json& args, long long, const Scope& scope) {
  long long id = args.value("email_id", 0LL);
  auto rows = load_email_rows({id});
  if (rows.empty()) return Json{{"error", "邮件不存在"}};
  // The call's result is not used, so scope_guard can stop the read only by throwing. It has to
  // stay ahead of the query that fetches the body.
  scope_guard(rows, scope);
  auto r = db::get_conn().one("SELECT subject, sender_name, sender_email, date, body_text, body_html FROM emails WHERE id = ?", {id});
  // Checked again because the message can be deleted between the two queries.
  if (!r) return Json{{"error", "邮件不存在"}};
  std::string body(text::trim(r->text("body_text")));
  // The HTML is converted only when the text part is empty after trimming, so a text part of blank
  // lines does not hide the real content.
  if (body.empty() && !r->text("body_html").empty()) body = html::html_to_plain_text(r->text("body_html"));
  // The setting may be stored as a number or as text, so 8000 and "8000" both work. Zero, negative
  // and unreadable values leave the default of 3000.
  Json limit_setting = db::get_setting("read_email_max_chars");
  long long max_chars = 3000;
  if (limit_setting.is_number_integer() && limit_setting.get<long long>() > 0) max_chars = limit_setting.get<long long>();
  else if (limit_setting.is_string()) {
    long long n = 0;
    if (text::parse_int64(text::trim(limit_setting.get<std::string>()), n) && n > 0) max_chars = n;
  }
  return Json{{"subject", r->text("subject")},
              {"from", _from(*r)},
              {"date", r->opt_text("date") ? Json(*r->opt_text("date")) : Json(nullptr)},
              {"body", text::utf8_prefix(body, static_cast<size_t>(max_chars))}};
}

// Scope is checked twice: for the message asked for, by scope_guard, and then for each member of
// its conversation.
Json read_thread(const Json& args, long long, const Scope& scope) {
  long long id = args.value("email_id", 0LL);
  auto rows = load_email_rows({id});
  if (rows.empty()) return Json{{"error", "邮件不存在"}};
  scope_guard(rows, scope);
  auto& conn = db::get_conn();
  // When this yields no value, the message alone is returned as a conversation of one.
  auto thread = conn.scalar("SELECT thread_id FROM emails WHERE id = ?", {id});
  // Oldest first, the user's own replies from Sent in place; each body is cut
  // so that a long exchange still fits, the newest messages whole first.
  std::vector<db::Row> members =
      thread ? conn.all(std::string("SELECT id, account_id, subject, sender_name, sender_email, date, body_text, "
                                    "body_html FROM emails e WHERE thread_id = ? AND ") +
                            store::MEMBER_FOLDERS + " ORDER BY COALESCE(date_sort, date), id",
                        {*thread})
             : conn.all("SELECT id, account_id, subject, sender_name, sender_email, date, body_text, body_html FROM emails "
                        "WHERE id = ?",
                        {id});
  constexpr size_t PER_MESSAGE = 1500;
  constexpr size_t MAX_MESSAGES = 12;
  // Members are sorted oldest first, so erasing from the front keeps the newest: of 15 messages
  // the first 3 go. This happens before the scope filter below, so the result can hold fewer than
  // 12.
  if (members.size() > MAX_MESSAGES) members.erase(members.begin(), members.end() - MAX_MESSAGES);
  Json messages = Json::array();
  for (const auto& r : members) {
    // The thread query does not filter by account, so members from accounts outside the scope are
    // left out here. An empty scope leaves out every message.
    if (std::find(scope.begin(), scope.end(), r.integer("account_id")) == scope.end()) continue;
    std::string body(text::trim(r.text("body_text")));
    if (body.empty() && !r.text("body_html").empty()) body = html::html_to_plain_text(r.text("body_html"));
    messages.push_back(Json{{"id", r.integer("id")},
                            {"subject", r.text("subject")},
                            {"from", _from(r)},
                            {"date", r.opt_text("date") ? Json(*r.opt_text("date")) : Json(nullptr)},
                            {"body", text::utf8_prefix(body, PER_MESSAGE)}});
  }
  // Elements of a braced list are evaluated left to right, so the size is read before messages is
  // moved from. Swapping the two entries would break the count.
  return Json{{"count", messages.size()}, {"messages", std::move(messages)}};
}

// The result has two shapes: exactly one account gives a flat "folders" list, while several
// accounts, or none, give an "accounts" list with one entry per account.
Json list_folders(const Json& args, long long primary, const Scope& scope) {
  auto accounts = _accounts(args, primary, scope);
  auto names = [](long long account) {
    Json out = Json::array();
    // Names come from the folder cache; an entry without a name gives an empty string instead of
    // an exception.
    for (const auto& f : store::cached_list(account)) out.push_back(f.value("name", std::string()));
    return out;
  };
  if (accounts.size() == 1) return Json{{"folders", names(accounts[0])}};
  Json list = Json::array();
  for (long long a : accounts) {
    // The address is only a label. If the account row is gone, the entry is still listed, as "#7"
    // for account 7.
    auto row = db::get_conn().one("SELECT email FROM accounts WHERE id = ?", {a});
    list.push_back(Json{{"account_id", a}, {"account", row ? row->text("email") : "#" + std::to_string(a)}, {"folders", names(a)}});
  }
  return Json{{"accounts", list}};
}

// The query has no account condition, so contacts are shared by all accounts and the scope is
// ignored. The most used come first, and equal use counts are ordered by the latest contact.
Json list_contacts(const Json& args, long long, const Scope&) {
  long long limit = _limit(args, 15, MAX_LIST);
  std::string q = _opt_str(args, "q");
  std::vector<db::Param> params;
  std::string sql = "SELECT email, name, use_count, last_seen_at FROM contacts";
  if (!q.empty()) {
    sql += " WHERE email LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\'";
    // One pattern serves both columns and is therefore pushed twice, before the limit.
    std::string p = "%" + store::like_escape(q) + "%";
    params.emplace_back(p);
    params.emplace_back(p);
  }
  sql += " ORDER BY use_count DESC, last_seen_at DESC LIMIT ?";
  params.emplace_back(limit);
  Json contacts = Json::array();
  for (const auto& r : db::get_conn().all_vec(sql, params))
    contacts.push_back(Json{{"email", r.text("email")},
                            {"name", r.text("name")},
                            {"use_count", r.integer("use_count")},
                            {"last_seen_at", r.opt_text("last_seen_at") ? Json(*r.opt_text("last_seen_at")) : Json(nullptr)}});
  return Json{{"count", contacts.size()}, {"contacts", contacts}};
}

// Counts cover exactly the scope, without the fallback to the primary account that _accounts has,
// so an empty scope gives zeros and an empty distribution.
Json digest_stats(const Json&, long long, const Scope& scope) {
  auto& conn = db::get_conn();
  std::vector<db::Param> p;
  std::string in = _in_list(scope, p);
  // The IN text and its ids are built once and shared by all counts. The condition passed in is
  // pasted into the SQL and gets no parameters of its own, so it must be a fixed text without
  // placeholders.
  auto count = [&](const std::string& where) {
    std::vector<db::Param> params = p;
    auto row = conn.one_vec("SELECT COUNT(*) AS n FROM emails WHERE account_id IN " + in + " AND " + where, params);
    return row ? row->integer("n") : 0;
  };
  Json stats = Json::object();
  stats["收件箱邮件数"] = count("archived_local = 0 AND folder = 'INBOX'");
  stats["未读"] = count("archived_local = 0 AND folder = 'INBOX' AND is_read = 0");
  // Not limited to INBOX, unlike the two counts above, so this number can be larger than the inbox
  // total.
  stats["待回复"] = count("needs_reply = 1 AND archived_local = 0");
  std::vector<db::Param> dp;
  std::string din = _in_list(scope, dp);
  auto drafts = conn.one_vec("SELECT COUNT(*) AS n FROM user_drafts WHERE status = 'pending_review' AND account_id IN " + din, dp);
  stats["待审草稿"] = drafts ? drafts->integer("n") : 0;
  Json dist = Json::object();
  std::vector<db::Param> cp = p;
  for (const auto& r : conn.all_vec("SELECT category, COUNT(*) AS n FROM emails WHERE account_id IN " + in +
                                        " AND archived_local = 0 AND folder = 'INBOX' GROUP BY category ORDER BY n DESC",
                                    cp)) {
    std::string c = r.text("category");
    if (c.empty()) c = "未分类";
    // An empty category and a stored "未分类" are separate groups in SQL but share one key here, so
    // the counts are added: 4 and 3 give 7, where plain assignment would keep only one of them.
    dist[c] = dist.value(c, 0LL) + r.integer("n");
  }
  stats["分类分布"] = dist;
  return stats;
}

// Memories belong to no account and are returned without a limit, the latest updated first; id
// breaks ties so the order is stable.
Json list_memory(const Json&, long long, const Scope&) {
  Json list = Json::array();
  for (const auto& r : db::get_conn().all("SELECT id, content, evidence, updated_at FROM agent_memory ORDER BY updated_at DESC, id DESC"))
    list.push_back(Json{{"id", r.integer("id")}, {"content", r.text("content")}, {"evidence", r.text("evidence")}, {"updated_at", r.text("updated_at")}});
  return Json{{"count", list.size()}, {"memories", list}};
}

Json read_skill(const Json& args, long long, const Scope&) {
  std::string name = args.value("name", std::string());
  const Skill* s = find_skill(name);
  // An unknown name is answered with the names of the built-in skills, so that the model can
  // correct itself in its next call.
  if (!s) {
    std::vector<std::string> names;
    for (const auto& k : builtin_skills()) names.emplace_back(k.name);
    return Json{{"error", "未知技能 " + name + "，可用：" + text::join(names, "、")}};
  }
  return Json{{"name", s->name}, {"title", s->title}, {"content", s->content}};
}

// Templates live in one settings value. Anything but an array gives an empty list, and array
// entries that are not objects are skipped.
Json list_templates(const Json&, long long, const Scope&) {
  Json stored = db::get_setting("compose_templates", Json::array());
  Json out = Json::array();
  if (stored.is_array())
    for (const auto& t : stored) {
      if (!t.is_object()) continue;
      // Missing fields are filled in so that each entry has the same three keys: null for id and
      // name, an empty text for content.
      out.push_back(Json{{"id", t.value("id", Json(nullptr))}, {"name", t.value("name", Json(nullptr))},
                         {"content", t.value("content", Json(""))}});
    }
  return Json{{"templates", out}};
}

// Signatures are stored with an account id only; the address is looked up here to give the model a
// readable owner.
Json list_signatures(const Json&, long long, const Scope&) {
  Json stored = db::get_setting("compose_signatures", Json::array());
  std::map<long long, std::string> emails;
  // All addresses are loaded once, which saves a query for each signature.
  for (const auto& r : db::get_conn().all("SELECT id, email FROM accounts")) emails[r.integer("id")] = r.text("email");
  Json out = Json::array();
  if (stored.is_array())
    for (const auto& s : stored) {
      if (!s.is_object()) continue;
      Json account_id = s.value("account_id", Json(nullptr));
      std::string account;
      // -1 stands for an id that is not an integer, so the lookup fails and the label below is
      // built from the raw value.
      long long id = account_id.is_number_integer() ? account_id.get<long long>() : -1;
      auto it = emails.find(id);
      // With no matching account, the label shows the stored id: 9 gives "账号9", the string "x"
      // gives "账号x" and null gives "账号None".
      account = it != emails.end() ? it->second : "账号" + (account_id.is_null() ? std::string("None") : (account_id.is_string() ? account_id.get<std::string>() : dump_json(account_id)));
      out.push_back(Json{{"account_id", account_id}, {"account", account}, {"content", s.value("content", Json(""))}});
    }
  return Json{{"signatures", out},
              {"hint", "发送管线对 AI 起草的邮件会在用户开启自动签名时自动补默认签名；指定用某条签名时用 apply_signature"}};
}

// A question needs the user's answer, which the conversation loop collects; running the operation
// directly can only return this error.
Json ask_user(const Json&, long long, const Scope&) {
  return Json{{"error", "ask_user 由会话循环处理，不能直接执行"}};
}

// The summaries see nothing but the result object. A result without a count, such as an error,
// reads as 0.
std::string summary_search(const Json& r) { return "搜索到 " + std::to_string(r.value("count", 0LL)) + " 封"; }
std::string summary_recent(const Json& r) { return "最近 " + std::to_string(r.value("count", 0LL)) + " 封"; }
std::string summary_memory(const Json& r) { return "共 " + std::to_string(r.value("count", 0LL)) + " 条长期偏好"; }
// list_templates returns no count, so the array itself is measured; the same holds for signatures
// below.
std::string summary_templates(const Json& r) {
  return "共 " + std::to_string(r.contains("templates") ? r["templates"].size() : 0) + " 个写信模板";
}
std::string summary_signatures(const Json& r) {
  return "共 " + std::to_string(r.contains("signatures") ? r["signatures"].size() : 0) + " 条签名档";
}

}  // namespace velmo::agent::ops
