// Context texts of the assistant's chat routes, read from stored mail.
#include "ai/assistant_context.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "db/connection.hpp"
#include "html/html_text.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Line breaks (and other control characters) of stored header fields become
// spaces: a subject cannot start an overview line or a context heading of
// its own.
std::string _one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string _message_context(const db::Row& m) {
  std::string body(text::trim(m.text("body_text")));
  if (body.empty()) body = std::string(text::trim(html::html_text_pieces(m.text("body_html"))));
  return "主题: " + _one_line(m.text("subject")) + "\n发件人: " + _one_line(m.text("sender_name")) + " <" +
         _one_line(m.text("sender_email")) + ">\n日期: " + _one_line(m.text("date")) + "\n\n" +
         text::utf8_prefix(body, CONTEXT_BODY_CHARS);
}

// max(days, 1) days before now, counted on the local calendar, as UTC ISO
// text to the second (compared as text with `date_sort`).
std::string _window_start(long long days) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Bounded so the calendar arithmetic cannot overflow; further back than
  // this there is no mail.
  local.tm_mday -= static_cast<int>(std::clamp(days, 1LL, 100000LL));
  local.tm_isdst = -1;
  std::time_t start = std::mktime(&local);
  std::tm utc{};
  gmtime_r(&start, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return buf;
}

}  // namespace

EmailContext email_context(const std::vector<long long>& ids) {
  if (ids.empty()) throw Error(ErrorKind::invalid_input, MSG_CONTEXT_NEEDED);
  auto& conn = db::get_conn();
  std::vector<std::string> parts;
  long long account_id = 0;
  for (size_t i = 0; i < ids.size() && i < CONTEXT_MAX_EMAILS; ++i) {
    auto m = conn.one(
        "SELECT account_id, subject, sender_name, sender_email, date, body_text, body_html FROM emails WHERE id = ?",
        {ids[i]});
    if (!m) throw Error(ErrorKind::not_found, MSG_EMAIL_NOT_FOUND);
    parts.push_back("===== 邮件 " + std::to_string(ids[i]) + " =====\n" + _message_context(*m));
    account_id = m->integer("account_id");
  }
  return {text::join(parts, "\n\n"), account_id};
}

std::string mailbox_overview(std::optional<long long> account_id, long long days) {
  // The window is read along the sort-date index, which also holds the
  // account, read and archive columns. The unary "+" keeps the planner from
  // picking an index on one of those instead: it would then read every such
  // message's row, bodies included, to test its date (seconds on a large
  // mailbox instead of milliseconds).
  std::string where = " WHERE COALESCE(e.date_sort, e.date) >= ?";
  std::vector<db::Param> params{_window_start(days)};
  if (account_id) {
    where += " AND +e.account_id = ?";
    params.emplace_back(*account_id);
  }
  auto& conn = db::get_conn();
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, long long>> counts;  // in order of first appearance
  std::vector<db::Param> list_params = params;
  list_params.emplace_back(OVERVIEW_MAX_LINES);
  conn.each(
      "SELECT e.date, a.email AS account, e.sender_email, e.subject, e.category, e.importance, e.needs_reply, "
      "e.archived_local, e.snippet FROM emails e JOIN accounts a ON a.id = e.account_id" +
          where + " ORDER BY COALESCE(e.date_sort, e.date) DESC, e.id DESC LIMIT ?",
      list_params, [&](const db::Row& r) {
        std::string category = r.text("category");
        if (category.empty()) category = "未分类";
        std::string importance = r.text("importance");
        if (importance.empty()) importance = "-";
        std::vector<std::string> flags;
        if (r.integer("needs_reply")) flags.emplace_back("需回复");
        if (r.integer("archived_local")) flags.emplace_back("已归档");
        std::string flag_text = flags.empty() ? "" : " [" + text::join(flags, "|") + "]";
        lines.push_back(text::utf8_prefix(_one_line(r.text("date")), 10) + " " + r.text("account") + " <" +
                        _one_line(r.text("sender_email")) + "> 「" + _one_line(r.text("subject")) + "」(" +
                        _one_line(category) + "/" + _one_line(importance) + ")" + flag_text + " " +
                        text::utf8_prefix(_one_line(r.text("snippet")), OVERVIEW_SNIPPET_CHARS));
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == category; });
        if (it == counts.end())
          counts.emplace_back(category, 1);
        else
          ++it->second;
        return true;
      });
  auto unread_row = conn.one_vec(
      "SELECT COUNT(*) AS n FROM emails e" + where + " AND +e.is_read = 0 AND +e.archived_local = 0", params);
  long long unread = unread_row ? unread_row->integer("n") : 0;
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> category_parts;
  for (const auto& [name, n] : counts) category_parts.push_back(_one_line(name) + " " + std::to_string(n));
  return "邮箱最近 " + std::to_string(days) + " 天概况：共 " + std::to_string(lines.size()) + " 封（" +
         text::join(category_parts, "、") + "），未读 " + std::to_string(unread) +
         " 封。明细（新→旧，最多 150 条）：\n" + text::join(lines, "\n");
}

}  // namespace velmo::ai
