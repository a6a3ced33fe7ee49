// The draft table's operations and status machine, the attachment files, and
// the server-side reply and forward builders. See drafts.hpp.
#include "compose/drafts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "compose/outbox.hpp"
#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "html/mail_html.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace velmo::compose {

namespace {

// list_drafts returns no more than this many drafts, the most recently updated ones; older drafts
// of the same status stay in the table.
constexpr int LIST_LIMIT = 200;
// How much of the original text quote_block takes over. It is cut before escaping, so the cut
// cannot split an entity such as &lt;.
constexpr size_t QUOTE_CHARS = 2000;

// The values list_drafts accepts. The moves made below: editing, pending_review or scheduled to
// scheduled; scheduled back through unschedule_draft; editing or pending_review to discarded, and
// back through reopen_draft.
const char* const STATUSES[] = {"editing", "scheduled", "pending_review", "sent", "discarded"};

// Being noreturn, it lets callers use a value right after the guard, as schedule_draft does with
// *when.
[[noreturn]] void _refuse(const char* message) { throw Error(ErrorKind::invalid_input, message); }

DraftAttachment _attachment(const db::Row& r) {
  return {r.integer("id"), r.integer("draft_id"), r.text("filename"), r.text("mime"), r.integer("size"),
          r.text("path")};
}

// Builds the full draft from a user_drafts row. Each call runs one more query for the attachments
// and, for a draft tied to a message, another for that message, so a full list of 200 drafts can
// take some 400 extra queries.
Draft _draft(const db::Row& r) {
  auto& conn = db::get_conn();
  Draft d;
  d.id = r.integer("id");
  d.account_id = r.integer("account_id");
  d.mode = r.text("mode");
  d.in_reply_to = r.opt_integer("in_reply_to");
  d.to_addrs = r.text("to_addrs");
  d.cc_addrs = r.text("cc_addrs");
  d.bcc_addrs = r.text("bcc_addrs");
  d.subject = r.text("subject");
  d.body_html = r.text("body_html");
  d.status = r.text("status");
  d.origin = r.text("origin");
  d.instruction = r.opt_text("instruction");
  d.send_at = r.opt_text("send_at");
  // Guarded by has(), so a row without this column still gives a draft, with no error set.
  d.send_error = r.has("send_error") ? r.opt_text("send_error") : std::nullopt;
  d.created_at = r.text("created_at");
  d.updated_at = r.text("updated_at");
  for (const auto& a : conn.all("SELECT * FROM user_draft_attachments WHERE draft_id = ? ORDER BY id", {d.id})) {
    d.attachments.push_back(_attachment(a));
  }
  if (d.in_reply_to) {
    auto e = conn.one("SELECT subject, sender_name, sender_email, date, snippet FROM emails WHERE id = ?",
                      {*d.in_reply_to});
    // The message may be gone from the table: in_reply_to then keeps its number and email is
    // simply not filled in.
    if (e) {
      d.email = DraftEmail{e->text("subject"), e->text("sender_name"), e->text("sender_email"), e->text("date"),
                           e->text("snippet")};
    }
  }
  return d;
}

// Also serves as the existence check: callers that ignore the result rely on it to throw not_found
// before they write or delete anything.
db::Row _row(long long draft_id) {
  auto row = db::get_conn().one("SELECT * FROM user_drafts WHERE id = ?", {draft_id});
  if (!row) throw Error(ErrorKind::not_found, DRAFT_NOT_FOUND);
  return *row;
}

// Writes the status without looking at the current one; each caller checks first that the move is
// allowed. Only fixed text is joined into the SQL, the status itself is bound. With clear_send_at
// the planned time goes in the same statement, so no unscheduled draft keeps one.
void _set_status(long long draft_id, std::string_view status, bool clear_send_at = false) {
  db::get_conn().run(std::string("UPDATE user_drafts SET status = ?, updated_at = datetime('now')") +
                         (clear_send_at ? ", send_at = NULL" : "") + " WHERE id = ?",
                     {status, draft_id});
}

// The status a draft had before it was queued or discarded is not stored, so its origin decides:
// an AI draft returns to review, one written by the user to editing.
std::string _back_from_queue(const db::Row& row) {
  return row.text("origin") == "ai" ? "pending_review" : "editing";
}

// The stored name: "<id>_<last path component>", never a path of its own.
std::string _stored_name(long long attachment_id, std::string_view filename) {
  // The id keeps two attachments with the same name apart in one folder: "docs/a.pdf" stored as
  // attachment 7 becomes "7_a.pdf", as attachment 8 "8_a.pdf".
  return std::to_string(attachment_id) + "_" + upload_file_name(filename);
}

// Inserts the row, then writes the file from `write` and records its size and
// path; a failed write removes the row again.
template <class Write>
void _store_attachment(long long draft_id, const std::string& filename, const std::string& mime, Write&& write) {
  // The row comes first because the file's name needs its id; until the final UPDATE it holds size
  // 0 and an empty path. `write` receives the target path, must return the size in bytes and must
  // throw on failure. The row keeps the filename as given; only the name on disk is cleaned.
  auto& conn = db::get_conn();
  const fs::path dir = draft_dir(draft_id);
  fs::create_directories(dir);
  conn.run("INSERT INTO user_draft_attachments(draft_id, filename, mime, size, path) VALUES (?, ?, ?, 0, '')",
           {draft_id, filename, mime});
  // Read before any other insert on this connection, which would replace the value.
  const long long id = conn.last_insert_id();
  const fs::path path = dir / _stored_name(id, filename);
  try {
    const long long size = write(path);
    conn.run("UPDATE user_draft_attachments SET size = ?, path = ? WHERE id = ?", {size, path.string(), id});
  } catch (...) {
    // Reached when the write fails and also when the UPDATE after it fails, so a file may already
    // exist. It is removed with an error code, so that a failed removal does not hide the
    // exception being rethrown.
    conn.run("DELETE FROM user_draft_attachments WHERE id = ?", {id});
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
}

// The size is taken from the copy, so the row records what really lies in the draft's folder.
long long _copy_file(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return static_cast<long long>(fs::file_size(to));
}

// Split on commas, trimmed, empty pieces and later duplicates (ignoring case)
// dropped, joined with ",".
std::string _address_list(std::string_view raw, std::vector<std::string> seed = {}) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& s : seed) seen.insert(text::lower_ascii(s));
  // Split as addresses are: a comma inside a quoted name stays in its entry.
  for (const auto& piece : mail::split_addresses(raw)) {
    // The first spelling wins and order is kept: "a@x, A@x,,b@x" gives "a@x,b@x". The whole entry
    // is compared, display name included, so "Ann <a@x>" and "a@x" count as two.
    const std::string t(text::trim(piece));
    if (!t.empty() && seen.insert(text::lower_ascii(t)).second) out.push_back(t);
  }
  return text::join(out, ",");
}

// A copy on the server is renewed when its files change; files alone (the
// originals a forward starts with) do not make a draft edited.
void _attachments_changed(long long draft_id) {
  // Leaves updated_at alone too, so a change of files does not move the draft in list_drafts.
  db::get_conn().run("UPDATE user_drafts SET revision = revision + 1 WHERE id = ?", {draft_id});
}

// The builders below call this before they insert, so an unknown message leaves no half-made draft
// behind.
db::Row _email(long long email_id) {
  auto row = db::get_conn().one("SELECT * FROM emails WHERE id = ?", {email_id});
  if (!row) throw Error(ErrorKind::not_found, "邮件不存在");
  return *row;
}

// Stores the values as they come; checking the account, cleaning the address lists and choosing
// the status are up to the caller.
long long _insert(long long account_id, std::string_view mode, std::optional<long long> in_reply_to,
                  std::string_view to, std::string_view cc, std::string_view bcc, std::string_view subject,
                  std::string_view body, std::string_view status, std::string_view origin,
                  const std::optional<std::string>& instruction) {
  auto& conn = db::get_conn();
  conn.run("INSERT INTO user_drafts(account_id, mode, in_reply_to, to_addrs, cc_addrs, bcc_addrs, subject, body_html, "
           "status, origin, instruction) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {account_id, mode, in_reply_to, to, cc, bcc, subject, body, status, origin, instruction});
  return conn.last_insert_id();
}

}  // namespace

// Reduces a name from outside to a single path component that can be joined to a folder. The
// result is never empty, nor "." or "..".
std::string upload_file_name(std::string_view filename) {
  std::string name = text::to_valid_utf8(filename);
  // Both separators count on every platform: "C:\docs\a.pdf" gives "a.pdf", and a name ending in a
  // slash gives nothing and ends as "attachment".
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Control characters (NUL above all, which would cut the path short) have no place in a file name.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  // These two would name a folder rather than a file; once cleared they fall back to "attachment"
  // below.
  if (name == "." || name == "..") name.clear();
  // File systems allow 255 bytes per name; keep room for a numeric prefix, and
  // shorten the stem rather than lose the extension the type is guessed from.
  constexpr size_t MAX_NAME = 200;
  // The limit is in bytes, but the stem loses whole characters, so no UTF-8 sequence is cut in
  // half. An ASCII name of 300 bytes ending in ".pdf" keeps the 4-byte extension and has its stem
  // cut from 296 to 196 bytes, 200 in all.
  if (name.size() > MAX_NAME) {
    const size_t dot = name.rfind('.');
    // A last dot more than 32 bytes from the end is not taken as the start of an extension; the
    // whole name is then the stem. This also keeps the extension far below the limit, so the loop
    // can always reach it.
    const std::string ext = dot != std::string::npos && name.size() - dot <= 32 ? name.substr(dot) : "";
    std::string stem = name.substr(0, name.size() - ext.size());
    while (stem.size() + ext.size() > MAX_NAME) stem = text::utf8_prefix(stem, text::utf8_length(stem) - 1);
    name = stem + ext;
  }
  return name.empty() ? "attachment" : name;
}

Draft get_draft(long long draft_id) { return _draft(_row(draft_id)); }

// Only the account is required. Other fields left out become empty, and the mode becomes "new".
Draft create_draft(const DraftFields& f) {
  if (!f.account_id) _refuse("缺少发件账号");
  if (!db::get_conn().scalar("SELECT 1 FROM accounts WHERE id = ?", {*f.account_id})) _refuse("发件账号不存在");
  return get_draft(_insert(*f.account_id, f.mode.value_or("new"), f.in_reply_to, f.to_addrs.value_or(""),
                           f.cc_addrs.value_or(""), f.bcc_addrs.value_or(""), f.subject.value_or(""),
                           f.body_html.value_or(""), "editing", "human", std::nullopt));
}

// An unknown status is refused rather than answered with an empty list. datetime('now') counts
// whole seconds, so the id settles the order of drafts updated within the same second.
std::vector<Draft> list_drafts(std::string_view status) {
  if (std::find(std::begin(STATUSES), std::end(STATUSES), status) == std::end(STATUSES)) _refuse(STATUS_INVALID);
  std::vector<Draft> out;
  for (const auto& r : db::get_conn().all("SELECT * FROM user_drafts WHERE status = ? ORDER BY updated_at DESC, id DESC "
                                          "LIMIT ?",
                                          {status, LIST_LIMIT})) {
    out.push_back(_draft(r));
  }
  return out;
}

// Writes only the fields that are given. Each adds a "column = ?" piece and its parameter; returns
// false when there were none.
bool patch_draft(long long draft_id, const DraftFields& f) {
  const db::Row current = _row(draft_id);
  // The draft row references its account: an unknown account cannot be
  // stored, so it is refused as at creation.
  if (f.account_id && !db::get_conn().scalar("SELECT 1 FROM accounts WHERE id = ?", {*f.account_id})) {
    _refuse("发件账号不存在");
  }
  std::vector<std::string> sets;
  std::vector<db::Param> params;
  // Whether the user changed anything: an editor that saves what it was given
  // (the workbench opened and closed untouched) is no edit, and only edited
  // drafts get a copy on the server.
  bool changed = false;
  // sets and params must grow in step, since placeholders are matched by position. Column names
  // come from the literals below, never from input.
  auto text_field = [&](const char* column, const std::optional<std::string>& v) {
    if (!v) return;
    sets.push_back(std::string(column) + " = ?");
    params.emplace_back(*v);
    changed = changed || current.text(column) != *v;
  };
  if (f.account_id) {
    sets.push_back("account_id = ?");
    params.emplace_back(*f.account_id);
    changed = changed || current.integer("account_id") != *f.account_id;
  }
  text_field("mode", f.mode);
  // An absent value means "not given", so a patch can point the draft at another message but
  // cannot clear the link.
  if (f.in_reply_to) {
    sets.push_back("in_reply_to = ?");
    params.emplace_back(*f.in_reply_to);
    changed = changed || current.opt_integer("in_reply_to") != f.in_reply_to;
  }
  text_field("to_addrs", f.to_addrs);
  text_field("cc_addrs", f.cc_addrs);
  text_field("bcc_addrs", f.bcc_addrs);
  text_field("subject", f.subject);
  text_field("body_html", f.body_html);
  // Nothing given, nothing written: updated_at stays as it was.
  if (sets.empty()) return false;
  // Carries no placeholder, so the parameters still line up and the draft id can follow as the
  // last one. Saving subject "A" over "A" skips this line but still renews updated_at.
  if (changed) sets.push_back("edited = 1, revision = revision + 1");
  params.emplace_back(draft_id);
  db::get_conn().run_vec("UPDATE user_drafts SET " + text::join(sets, ", ") + ", updated_at = datetime('now') WHERE id = ?",
                         params);
  return true;
}

// The row goes first; trouble removing the folder is ignored, as the draft no longer exists for
// the user.
void delete_draft(long long draft_id) {
  _row(draft_id);
  db::get_conn().run("DELETE FROM user_drafts WHERE id = ?", {draft_id});
  std::error_code ec;
  fs::remove_all(draft_dir(draft_id), ec);
}

int clear_drafts(std::string_view status) {
  if (status != "sent" && status != "discarded") _refuse("仅支持清空已发送/已丢弃");
  std::vector<long long> ids;
  // Ids are collected in the same transaction as the delete, so they match the rows removed.
  // Folders are cleared only afterwards: if the transaction throws, no file has been touched.
  const int deleted = db::tx([&](db::Connection& conn) {
    for (const auto& r : conn.all("SELECT id FROM user_drafts WHERE status = ?", {status})) ids.push_back(r.integer("id"));
    return conn.run("DELETE FROM user_drafts WHERE status = ?", {status});
  });
  for (long long id : ids) {
    std::error_code ec;
    fs::remove_all(draft_dir(id), ec);
  }
  return deleted;
}

// Moves each upload into the draft's folder. Files stored before a failing one stay attached.
Draft add_attachments(long long draft_id, const std::vector<Upload>& files) {
  _row(draft_id);
  for (const auto& f : files) {
    _store_attachment(draft_id, f.filename, f.mime, [&](const fs::path& path) {
      std::error_code ec;
      // A rename, not a copy: it works only when the upload lies on the same file system as the
      // draft's folder.
      fs::rename(f.file, path, ec);
      if (ec) throw Error(ErrorKind::upstream_failure, "附件保存失败：磁盘写入错误");
      return f.size;
    });
  }
  _attachments_changed(draft_id);
  return get_draft(draft_id);
}

Draft delete_attachment(long long draft_id, long long attachment_id) {
  _row(draft_id);
  auto& conn = db::get_conn();
  // Both ids must match, so an attachment of another draft is reported as not found.
  auto row = conn.one("SELECT path FROM user_draft_attachments WHERE id = ? AND draft_id = ?", {attachment_id, draft_id});
  if (!row) throw Error(ErrorKind::not_found, ATTACHMENT_NOT_FOUND);
  conn.run("DELETE FROM user_draft_attachments WHERE id = ?", {attachment_id});
  std::error_code ec;
  fs::remove(row->text("path"), ec);
  _attachments_changed(draft_id);
  return get_draft(draft_id);
}

// Returns how many files were added. The template must exist, but entries that are malformed,
// already present or without a file are passed over.
int copy_template_attachments(long long draft_id, std::string_view template_id) {
  _row(draft_id);
  const Json templates = db::get_setting("compose_templates", Json::array());
  const Json* found = nullptr;
  if (templates.is_array()) {
    for (const auto& t : templates) {
      if (!t.is_object() || !t.contains("id")) continue;
      const Json& id = t["id"];
      // Ids may be stored as strings or numbers, so both are compared as text: the number 7 dumps
      // to "7" and matches template_id "7".
      const std::string as_text = id.is_string() ? id.get<std::string>() : id.dump();
      if (as_text == template_id) {
        found = &t;
        break;
      }
    }
  }
  if (!found) throw Error(ErrorKind::not_found, "模板不存在");
  std::unordered_set<std::string> present;
  // Names already attached are skipped, so applying the same template twice adds nothing the
  // second time. Names copied below join the set, which also covers repeats inside the template.
  for (const auto& a : get_draft(draft_id).attachments) present.insert(a.filename);
  int copied = 0;
  const Json attachments = found->value("attachments", Json::array());
  if (!attachments.is_array()) return 0;
  for (const auto& entry : attachments) {
    if (!entry.is_object()) continue;
    const std::string filename = entry.value("filename", "");
    if (present.contains(filename)) continue;
    // Only the bare file name of disk_name: the template folder is the only place read.
    const std::string disk_name = fs::path(entry.value("disk_name", "")).filename().string();
    // filename() turns "../../x.pdf" into "x.pdf", but "a/.." into ".." and "a/" into nothing;
    // those last two name no file.
    if (disk_name.empty() || disk_name == "." || disk_name == "..") continue;
    const fs::path source = template_files_dir(template_id) / disk_name;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) continue;
    _store_attachment(draft_id, filename, entry.value("mime", ""), [&](const fs::path& path) { return _copy_file(source, path); });
    present.insert(filename);
    ++copied;
  }
  return copied;
}

Draft schedule_draft(long long draft_id, std::string_view send_at) {
  const db::Row row = _row(draft_id);
  const std::string status = row.text("status");
  // A scheduled draft is accepted too: that simply changes its time.
  if (status != "editing" && status != "scheduled" && status != "pending_review") _refuse(DRAFT_NOT_SENDABLE);
  const auto when = timeutil::parse_local_instant(send_at);
  if (!when) _refuse("时间格式无效");
  // Compared in whole seconds: at 10:00:00.7 the current time counts as 10:00:00, so 10:00:00 is
  // refused and 10:00:01 accepted. The parsed value serves only for these checks; send_at is
  // stored as it was written.
  if (*when <= std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())) {
    _refuse("定时时间必须晚于当前时间");
  }
  db::get_conn().run(
      "UPDATE user_drafts SET status = 'scheduled', send_at = ?, updated_at = datetime('now') WHERE id = ?",
      {send_at, draft_id});
  return get_draft(draft_id);
}

Draft unschedule_draft(long long draft_id) {
  const db::Row row = _row(draft_id);
  if (row.text("status") != "scheduled") _refuse("该草稿未在定时队列中");
  _set_status(draft_id, _back_from_queue(row), true);
  return get_draft(draft_id);
}

// A scheduled draft must be unscheduled first, so a discarded one never keeps a planned time from
// the queue.
Draft discard_draft(long long draft_id) {
  const db::Row row = _row(draft_id);
  const std::string status = row.text("status");
  if (status != "pending_review" && status != "editing") _refuse("仅待审/编辑中的草稿可丢弃");
  _set_status(draft_id, "discarded");
  return get_draft(draft_id);
}

Draft reopen_draft(long long draft_id) {
  const db::Row row = _row(draft_id);
  if (row.text("status") != "discarded") _refuse("仅已丢弃的草稿可恢复");
  _set_status(draft_id, _back_from_queue(row));
  return get_draft(draft_id);
}

// Returns HTML to append below the answer: an empty paragraph to write in, then the quote. Throws
// not_found for an unknown message.
std::string quote_block(long long email_id, bool forward) {
  const db::Row m = _email(email_id);
  const std::string name(text::trim(m.text("sender_name")));
  const std::string address(text::trim(m.text("sender_email")));
  // The date as the reader's clock shows it; as written when it cannot be read.
  const auto when = timeutil::parse_local_instant(m.text("date"));
  const std::string date = when ? timeutil::format_chinese_local(*when) : m.text("date");
  std::string quoted;
  // Cut, escape, then turn newlines into <br>, in that order: a <br> added before escaping would
  // show up as text.
  for (char c : text::escape_html(text::utf8_prefix(m.text("body_text"), QUOTE_CHARS))) {
    if (c == '\n') quoted += "<br>";
    else quoted += c;
  }
  if (quoted.empty()) quoted = "<br>";
  if (!forward) {
    // A reply's quote is introduced as a letter is: when, and who wrote it.
    const std::string who = !name.empty() ? name : (!address.empty() ? address : std::string("对方"));
    // An unreadable date is left out of a reply's introduction, while the forward header below
    // shows it as written.
    const std::string intro = (when ? date + "，" : std::string()) + who + " 写道：";
    return "<p><br></p><p>" + text::escape_html(intro) + "</p><blockquote><p>" + quoted + "</p></blockquote>";
  }
  // "Li" with "li@x" gives "Li <li@x>"; when one is missing or both are equal, a single value is
  // shown.
  const std::string sender =
      !name.empty() && !address.empty() && name != address ? name + " <" + address + ">" : (name.empty() ? address : name);
  const std::string subject = m.text("subject");
  const std::vector<std::string> header = {"-------- 转发邮件 --------", "发件人: " + sender, "日期: " + date,
                                           "主题: " + (subject.empty() ? std::string("（无主题）") : subject)};
  // Each line is escaped before joining, so the brackets around the address appear as text while
  // the <br> between lines stays markup.
  std::vector<std::string> escaped;
  for (const auto& h : header) escaped.push_back(text::escape_html(h));
  return "<p><br></p><blockquote><p><b>" + text::join(escaped, "<br>") + "</b></p><p>" + quoted + "</p></blockquote>";
}

Draft create_reply_draft(long long email_id, std::string_view body_html, bool reply_all, std::string_view extra_cc,
                         std::string_view extra_bcc) {
  const db::Row m = _email(email_id);
  auto account = db::get_conn().one("SELECT email FROM accounts WHERE id = ?", {m.integer("account_id")});
  if (!account) throw Error(ErrorKind::not_found, "账号不存在");
  const std::string to(text::trim(m.text("sender_email")));
  std::string cc_raw;
  if (reply_all) {
    // Reply to all leaves out the account itself and the sender, who is already in To. With sender
    // boss@x and recipients me@x, "李娜 <lina@x>" and Boss@x, only 李娜's entry goes to Cc.
    const std::string me = text::lower_ascii(text::trim(account->text("email")));
    const std::string sender = text::lower_ascii(to);
    std::vector<std::string> others;
    // Recipients that are not a JSON array add nobody; the reply then goes to the sender and
    // extra_cc alone.
    if (auto list = parse_json(m.text("recipients")); list && list->is_array()) {
      for (const auto& r : *list) {
        if (!r.is_string()) continue;
        // Entries keep their display names ("李娜 <lina@x>"); the address decides.
        const std::string a(text::trim(r.get<std::string>()));
        auto addresses = contacts::extract_addresses(a);
        const std::string key = text::lower_ascii(addresses.empty() ? a : addresses.front());
        if (a.empty() || key == me || key == sender) continue;
        others.push_back(a);
      }
    }
    cc_raw = text::join(others, ",");
  }
  // The extra addresses are joined on before cleaning, so one that is already among the recipients
  // is not listed twice.
  const std::string cc = _address_list(cc_raw.empty() ? std::string(extra_cc) : cc_raw + "," + std::string(extra_cc));
  const long long id = _insert(m.integer("account_id"), "reply", email_id, to, cc, _address_list(extra_bcc),
                               mail::imap::reply_subject(m.text("subject")),
                               std::string(body_html) + quote_block(email_id, false), "editing", "human", std::nullopt);
  return get_draft(id);
}

Draft create_forward_draft(long long email_id, std::string_view to_raw, std::string_view body_html,
                           bool include_attachments, std::string_view extra_cc, std::string_view extra_bcc) {
  // Checked on the cleaned list and before any insert: a value of only commas and spaces is
  // refused and leaves no draft.
  const std::string to = _address_list(to_raw);
  if (to.empty()) _refuse("转发需要至少一个收件人（to）");
  const db::Row m = _email(email_id);
  // The forwarded message is remembered (it gets $Forwarded once sent); a
  // forward still starts a conversation of its own (no threading headers).
  const long long id = _insert(m.integer("account_id"), "forward", email_id, to, _address_list(extra_cc),
                               _address_list(extra_bcc), mail::imap::forward_subject(m.text("subject")),
                               std::string(body_html) + quote_block(email_id, true), "editing", "human", std::nullopt);
  if (include_attachments) {
    for (const auto& a : db::get_conn().all("SELECT filename, mime, path FROM attachments WHERE email_id = ? ORDER BY id",
                                            {email_id})) {
      const fs::path source = a.text("path");
      std::error_code ec;
      // An original file that is no longer on disk is skipped; the forward is made without it.
      if (!fs::is_regular_file(source, ec)) continue;
      _store_attachment(id, a.text("filename"), a.text("mime"), [&](const fs::path& path) { return _copy_file(source, path); });
    }
  }
  return get_draft(id);
}

Draft store_ai_reply(long long email_id, std::string_view markdown, const std::optional<std::string>& instruction) {
  const db::Row m = _email(email_id);
  auto& conn = db::get_conn();
  // Quoted below the answer like every reply, so the draft reads (and is sent)
  // as an answer to that message.
  const std::string body = html::markdown_to_email_html(markdown) + quote_block(email_id, false);
  // A new answer replaces the body of the newest draft still awaiting review, keeping its
  // recipients and subject, instead of piling up drafts for one message. Once that draft has been
  // scheduled or discarded, a new one is inserted.
  auto pending = conn.one("SELECT id FROM user_drafts WHERE in_reply_to = ? AND status = 'pending_review' "
                          "ORDER BY id DESC LIMIT 1",
                          {email_id});
  if (pending) {
    conn.run("UPDATE user_drafts SET body_html = ?, instruction = ?, updated_at = datetime('now') WHERE id = ?",
             {body, instruction, pending->integer("id")});
    return get_draft(pending->integer("id"));
  }
  return get_draft(_insert(m.integer("account_id"), "reply", email_id, std::string(text::trim(m.text("sender_email"))),
                           "", "", mail::imap::reply_subject(m.text("subject")), body, "pending_review", "ai",
                           instruction));
}

Draft replace_ai_draft_body(long long draft_id, std::string_view markdown, const std::optional<std::string>& instruction) {
  const db::Row row = _row(draft_id);
  std::string body = html::markdown_to_email_html(markdown);
  // The message may have been deleted since; quote_block would throw then, so its existence is
  // checked first and the body goes without a quote. Drafts of other modes get the converted text
  // alone.
  if (row.text("mode") == "reply" && !row.is_null("in_reply_to") &&
      db::get_conn().one("SELECT 1 FROM emails WHERE id = ?", {row.integer("in_reply_to")}))
    body += quote_block(row.integer("in_reply_to"), false);
  db::get_conn().run("UPDATE user_drafts SET body_html = ?, instruction = ?, updated_at = datetime('now') WHERE id = ?",
                     {body, instruction, draft_id});
  return get_draft(draft_id);
}

}  // namespace velmo::compose
