// The new-mail pipeline, the server archive sweep and the "organize" catch-up.
#include "ai/pipeline.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "ai/categories.hpp"
#include "ai/errors.hpp"
#include "ai/profiles.hpp"
#include "ai/tasks.hpp"
#include "compose/drafts.hpp"
#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "html/html_text.hpp"
#include "jobs/jobs.hpp"
#include "mail/accounts.hpp"
#include "mailbox/folder_ops.hpp"
#include "notify/notifications.hpp"
#include "store/folder_cache.hpp"
#include "store/local_mail.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velmo::ai {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("ai.pipeline");
  return logger;
}

std::mutex& _tuning_mutex() {
  static std::mutex m;
  return m;
}

PipelineTuning& _tuning() {
  static PipelineTuning t;
  return t;
}

constexpr size_t DRAFT_NOTICE_SUBJECT_CHARS = 60;
constexpr size_t ARCHIVE_NOTICE_SUBJECTS = 3;
constexpr const char* NO_SUBJECT = "（无主题）";

// A message as the pipeline reads it.
struct Message {
  long long id = 0;
  std::string folder;
  std::string subject;
  std::string sender_name;
  std::string sender_email;
  std::string body_head;
};

constexpr const char* MESSAGE_COLUMNS = "folder, subject, sender_name, sender_email, body_text, body_html";

Message _message(const db::Row& r) {
  return Message{r.integer("id"),          r.text("folder"),       r.text("subject"),
                 r.text("sender_name"),    r.text("sender_email"), body_head(r.text("body_text"), r.text("body_html"))};
}

ClassifyItem _item(const Message& m) {
  std::string sender = m.sender_name + " <" + m.sender_email + ">";
  return ClassifyItem{m.id, m.subject, std::move(sender), m.body_head};
}

// The configuration for this run, or nothing when AI is not available. On the
// sync thread (`bounded`) each call also has a cap on its whole length: the
// account's next sync waits for this run, and a model that trickles out its
// answer would otherwise hold new mail back for as long as it likes.
std::optional<AiConfig> _config(bool bounded) {
  try {
    AiConfig config = resolve_config(std::nullopt);
    if (bounded) config.timeouts.total = PIPELINE_CALL_LIMIT;
    if (auto t = pipeline_tuning().model_timeouts) config.timeouts = *t;
    if (!bounded) config.timeouts.total = std::chrono::milliseconds(0);
    return config;
  } catch (const AINotConfigured& e) {
    _log().info("AI steps skipped: {}", e.what());
    return std::nullopt;
  }
}

// Whether a failed model call means the endpoint cannot be reached at all or
// answers too slowly (no HTTP answer: refused, unresolvable, timed out), as
// opposed to one refused or garbled answer.
bool _unreachable(const std::exception& e) {
  auto* llm = dynamic_cast<const LlmError*>(&e);
  return llm && llm->status() == 0;
}

bool _archive_moves_on_hold() {
  Json v = db::get_setting("archive_migrate_done", true);
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>() == "0";
  return false;
}

// Marks the message for the archive and queues its move on the server. A
// message marked already keeps its state: queued, or left by the user's
// decision about older local archiving.
void _mark(db::Connection& c, long long id) {
  if (c.run("UPDATE emails SET archived_local = 1 WHERE id = ? AND archived_local = 0", {id}) > 0) {
    c.run("INSERT OR IGNORE INTO archive_moves(email_id) VALUES(?)", {id});
  }
}

// What applying one batch's results did.
struct Applied {
  long long written = 0;
  std::vector<std::pair<long long, std::string>> archived;  // id, subject; in result order
};

// Writes the results; promo messages get the archive mark (an existing mark is
// never cleared). Messages deleted meanwhile are passed over.
Applied _apply(const std::vector<Classification>& results, const std::vector<Message>& batch) {
  Applied out;
  std::string now = timeutil::format_iso_utc(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  db::tx([&](db::Connection& c) {
    for (const auto& r : results) {
      bool archive = is_auto_archive_category(r.category);
      int changed = c.run(
          "UPDATE emails SET category = ?, importance = ?, needs_reply = ?, reply_reason = ?, ai_classified_at = ? "
          "WHERE id = ?",
          {r.category, r.importance, r.needs_reply ? 1 : 0, r.reason, now, r.id});
      if (changed == 0) continue;
      ++out.written;
      if (!archive) continue;
      _mark(c, r.id);
      auto m = std::find_if(batch.begin(), batch.end(), [&](const Message& x) { return x.id == r.id; });
      out.archived.emplace_back(r.id, m == batch.end() ? std::string() : m->subject);
    }
  });
  return out;
}

// Counts one miss for each message of the batch that is still unclassified and
// sets when it may be offered again.
void _count_misses(const std::vector<Message>& batch) {
  db::tx([&](db::Connection& c) {
    for (const auto& m : batch) {
      auto row = c.one("SELECT ai_classified_at IS NULL AS pending, "
                       "(SELECT attempts FROM classify_attempts WHERE email_id = emails.id) AS attempts "
                       "FROM emails WHERE id = ?",
                       {m.id});
      if (!row || row->integer("pending") == 0) continue;
      const long long attempts = row->integer("attempts") + 1;
      const size_t pauses = std::size(CLASSIFY_RETRY_MINUTES);
      const int pause = CLASSIFY_RETRY_MINUTES[std::min(static_cast<size_t>(attempts - 1), pauses - 1)];
      c.run("INSERT INTO classify_attempts(email_id, attempts, retry_at) VALUES(?, ?, datetime('now', ?)) "
            "ON CONFLICT(email_id) DO UPDATE SET attempts = excluded.attempts, retry_at = excluded.retry_at",
            {m.id, attempts, "+" + std::to_string(pause) + " minutes"});
    }
  });
}

// Classifies `messages` in batches; calls `on_batch` after each batch whose
// results were written (results, what was written, batches done so far).
// Returns false when the model could not be reached and the rest was left.
bool _classify_in_batches(
    const AiConfig& config, long long account_id, const std::vector<Message>& messages, const char* failure_text,
    const std::function<void(const std::vector<Message>&, const std::vector<Classification>&, const Applied&, size_t)>&
        on_batch) {
  for (size_t start = 0, n = 0; start < messages.size(); start += CLASSIFY_BATCH_SIZE, ++n) {
    std::vector<Message> batch(messages.begin() + static_cast<std::ptrdiff_t>(start),
                               messages.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(messages.size(), start + CLASSIFY_BATCH_SIZE)));
    std::vector<ClassifyItem> items;
    items.reserve(batch.size());
    for (const auto& m : batch) items.push_back(_item(m));
    std::vector<Classification> results;
    try {
      results = classify_batch(config, items, account_id);
    } catch (const std::exception& e) {
      _log().warning(fmt::runtime(failure_text), text::to_valid_utf8(e.what()));
      if (_unreachable(e)) {
        _log().warning("account {}: model unreachable, {} messages left for later", account_id,
                       messages.size() - start);
        return false;
      }
      // A refusal by the endpoint counts against the batch; an answer that
      // broke off mid-way says nothing about these messages and is retried.
      if (auto* llm = dynamic_cast<const LlmError*>(&e); llm && llm->status() >= 400) _count_misses(batch);
      continue;
    }
    Applied applied = _apply(results, batch);
    if (static_cast<size_t>(applied.written) < batch.size()) _count_misses(batch);
    on_batch(batch, results, applied, n + 1);
  }
  return true;
}

// The notice names the account's own archive folder (a server's "Archive"
// is not called "Archived" here).
std::string _archive_notice_body(long long account_id, const std::vector<std::pair<long long, std::string>>& archived) {
  std::vector<std::string> subjects;
  for (size_t i = 0; i < archived.size() && i < ARCHIVE_NOTICE_SUBJECTS; ++i) {
    const std::string& s = archived[i].second;
    subjects.push_back(text::trim(s).empty() ? std::string(NO_SUBJECT) : s);
  }
  std::string body = text::join(subjects, "、");
  if (archived.size() > ARCHIVE_NOTICE_SUBJECTS) body += fmt::format(" 等 {} 封", archived.size());
  return body + fmt::format("\n已移入该账号的 {} 文件夹（网页端同步可见）", store::archive_folder_name(account_id));
}

// Reply drafts for the candidates; the number created.
int _drafts(const AiConfig& config, long long account_id, const std::string& account_email,
            const std::vector<long long>& candidates) {
  if (candidates.empty()) return 0;
  auto& c = db::get_conn();
  auto account = c.one("SELECT ai_permission FROM accounts WHERE id = ?", {account_id});
  if (!account || account->text("ai_permission") == "readonly") return 0;
  int created = 0;
  std::vector<std::pair<long long, std::string>> answered;  // message id, subject
  for (long long id : candidates) {
    if (c.scalar("SELECT 1 FROM user_drafts WHERE in_reply_to = ? AND status = 'pending_review' LIMIT 1", {id})) {
      continue;
    }
    auto m = c.one("SELECT subject, sender_name, sender_email, date, body_text, body_html FROM emails WHERE id = ?",
                   {id});
    if (!m) continue;
    ReplySource source{m->text("subject"),          m->text("sender_name"), m->text("sender_email"),
                       m->text("date"),             m->text("body_text"),   m->text("body_html")};
    std::string reply;
    try {
      reply = generate_reply_draft(config, source, account_email, account_id);
    } catch (const std::exception& e) {
      _log().warning("draft generation failed for email {}: {}", id, text::to_valid_utf8(e.what()));
      if (_unreachable(e)) break;
      continue;
    }
    if (reply.empty()) {  // nothing to review: an empty draft would only look like one
      _log().warning("draft generation failed for email {}: empty reply", id);
      continue;
    }
    compose::store_ai_reply(id, reply, std::nullopt);
    answered.emplace_back(id, source.subject);
    ++created;
  }
  // One notice per run, never two for the same draft: a single draft is named
  // with its message, several are counted in one summary.
  if (answered.size() == 1) {
    notify::add_notification(notify::NOTIFY_AI_DRAFT, "已生成回复草稿待审",
                             text::utf8_prefix(answered.front().second, DRAFT_NOTICE_SUBJECT_CHARS), answered.front().first);
  } else if (answered.size() > 1) {
    notify::add_notification(notify::NOTIFY_AI_DRAFT_SUMMARY, fmt::format("AI 为 {} 封邮件生成了回复草稿", created),
                             "到「草稿」视图审核发送", account_id);
  }
  return created;
}

std::vector<Message> _read_messages(const std::vector<long long>& ids) {
  std::vector<Message> out;
  for (const auto& r : store::email_rows(MESSAGE_COLUMNS, ids)) out.push_back(_message(r));
  return out;
}

void _pipeline(long long account_id, const std::string& account_email, const std::vector<long long>& email_ids) {
  std::vector<Message> messages = _read_messages(email_ids);
  contacts::SenderLists lists = contacts::get_sender_lists();
  std::vector<Message> items;
  std::vector<long long> blacklisted;
  for (auto& m : messages) {
    auto list = contacts::match_sender_list(m.sender_email, lists);
    if (list == contacts::LIST_WHITELIST) continue;
    if (list == contacts::LIST_BLACKLIST) {
      blacklisted.push_back(m.id);
    } else {
      items.push_back(std::move(m));
    }
  }
  if (!blacklisted.empty()) {
    mark_for_archive(blacklisted);
    archive_sweep(account_id);
    notify::add_notification(notify::NOTIFY_AI_ARCHIVE,
                             fmt::format("黑名单过滤：{} 封邮件已自动归档", blacklisted.size()), "", account_id);
  }
  if (items.empty()) return;
  std::optional<AiConfig> config = _config(true);
  if (!config) return;

  try {
    std::vector<std::pair<long long, std::string>> archived;
    std::vector<long long> candidates;
    bool reachable = _classify_in_batches(
        *config, account_id, items, "classify batch failed: {}",
        [&](const std::vector<Message>& batch, const std::vector<Classification>& results, const Applied& applied,
            size_t) {
          archived.insert(archived.end(), applied.archived.begin(), applied.archived.end());
          for (const auto& r : results) {
            if (!r.needs_reply) continue;
            auto m = std::find_if(batch.begin(), batch.end(), [&](const Message& x) { return x.id == r.id; });
            if (m == batch.end() || m->folder != "INBOX" || is_no_reply_sender(m->sender_email)) continue;
            candidates.push_back(r.id);
          }
        });
    if (!archived.empty()) {
      archive_sweep(account_id);
      notify::add_notification(notify::NOTIFY_AI_ARCHIVE, fmt::format("AI 已归档 {} 封营销邮件", archived.size()),
                               _archive_notice_body(account_id, archived), archived.front().first);
    }
    if (reachable) _drafts(*config, account_id, account_email, candidates);
  } catch (const std::exception& e) {
    _log().error("pipeline failed for account {}: {}", account_id, text::to_valid_utf8(e.what()));
  }
}

// Never-classified messages of the folder, newest first, whose senders are on
// neither list and which are neither waiting out a retry pause nor given up:
// up to `limit` of them, looked through page by page so that a run of listed
// senders cannot hide the older mail behind them.
std::vector<Message> _unclassified(long long account_id, const std::string& folder, long long limit) {
  std::vector<Message> out;
  if (limit <= 0) return out;
  contacts::SenderLists lists = contacts::get_sender_lists();
  const long long page = std::max<long long>(limit, 100);
  auto& c = db::get_conn();
  for (long long offset = 0; static_cast<long long>(out.size()) < limit; offset += page) {
    auto rows = c.all(std::string("SELECT id, ") + MESSAGE_COLUMNS +
                          " FROM emails WHERE account_id = ? AND folder = ? AND ai_classified_at IS NULL "
                          "AND NOT EXISTS (SELECT 1 FROM classify_attempts a WHERE a.email_id = emails.id "
                          "AND (a.attempts >= ? OR a.retry_at > datetime('now'))) "
                          "ORDER BY COALESCE(date_sort, date) DESC, id DESC LIMIT ? OFFSET ?",
                      {account_id, folder, CLASSIFY_MAX_ATTEMPTS, page, offset});
    for (const auto& r : rows) {
      if (contacts::match_sender_list(r.text("sender_email"), lists)) continue;
      out.push_back(_message(r));
      if (static_cast<long long>(out.size()) >= limit) break;
    }
    if (static_cast<long long>(rows.size()) < page) break;
  }
  return out;
}

}  // namespace

std::string body_head(std::string_view body_text, std::string_view body_html) {
  std::string source(text::trim(body_text));
  if (source.empty() && !body_html.empty()) source = html::html_text_pieces(body_html);
  // Collapse white space while copying, stopping once the head is long enough
  // (a code point is at most 4 bytes).
  std::string flat;
  flat.reserve(std::min(source.size(), BODY_HEAD_CHARS * 4));
  bool space = false;
  for (char ch : source) {
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == '\f' || ch == '\v') {
      space = !flat.empty();
      continue;
    }
    if (space) flat.push_back(' ');
    space = false;
    flat.push_back(ch);
    if (flat.size() >= BODY_HEAD_CHARS * 4 + 4) break;
  }
  return text::utf8_prefix(flat, BODY_HEAD_CHARS);
}

bool is_no_reply_sender(std::string_view address) {
  std::string a = text::lower_ascii(address);
  for (const char* p : {"no-reply", "noreply", "donotreply", "mailer-daemon"}) {
    if (a.find(p) != std::string::npos) return true;
  }
  return false;
}

void process_new_emails(long long account_id, const std::string& account_email,
                        const std::vector<long long>& email_ids) {
  if (email_ids.empty()) return;
  try {
    _pipeline(account_id, account_email, email_ids);
  } catch (const std::exception& e) {
    _log().error("pipeline failed for account {}: {}", account_id, text::to_valid_utf8(e.what()));
  }
}

void mark_for_archive(const std::vector<long long>& ids) {
  if (ids.empty()) return;
  db::tx([&](db::Connection& c) {
    for (long long id : ids) _mark(c, id);
  });
}

int archive_sweep(long long account_id) {
  int moved = 0;
  try {
    if (_archive_moves_on_hold()) return 0;
    auto& c = db::get_conn();
    std::string archive = store::archive_folder_name(account_id);
    // Moves no longer wanted: the user took the message out of the archive
    // meanwhile, or it is there already.
    c.run("DELETE FROM archive_moves WHERE email_id IN (SELECT id FROM emails WHERE account_id = ? AND "
          "(archived_local = 0 OR folder = ?))",
          {account_id, archive});
    auto rows = c.all(
        "SELECT e.id, e.folder, e.uid FROM archive_moves m JOIN emails e ON e.id = m.email_id "
        "WHERE e.account_id = ? AND e.archived_local = 1 AND e.folder != ? ORDER BY e.id",
        {account_id, archive});
    if (rows.empty()) return 0;
    mail::AccountHandle handle = mail::load_account(account_id);
    auto session = mail::open_imap(handle);
    archive = mailbox::ensure_archive_with_mb(*session, account_id);
    for (const auto& r : rows) {
      long long id = r.integer("id");
      if (r.text("folder") == archive) continue;
      std::optional<long long> new_uid = mail::imap::move_email(*session, r.text("folder"), r.integer("uid"), archive);
      if (new_uid) {
        store::place_local_email(id, archive, *new_uid, true);
        c.run("DELETE FROM archive_moves WHERE email_id = ?", {id});
      } else {
        store::delete_local_emails({id});  // the next sync of the archive folder brings it back
      }
      ++moved;
    }
  } catch (const std::exception& e) {
    _log().warning("server archive sweep failed for account {}: {} (moved {})", account_id,
                   text::to_valid_utf8(e.what()), moved);
  }
  return moved;
}

Json OrganizeCounts::to_json() const {
  return Json{{"classified", classified}, {"archived", archived}, {"drafts", drafts}, {"skipped_no_ai", skipped_no_ai}};
}

OrganizeCounts& OrganizeCounts::operator+=(const OrganizeCounts& other) {
  classified += other.classified;
  archived += other.archived;
  drafts += other.drafts;
  skipped_no_ai = skipped_no_ai || other.skipped_no_ai;
  return *this;
}

OrganizeCounts classify_missing(long long account_id, const std::string& folder, long long limit,
                                const OrganizeProgress& progress) {
  OrganizeCounts counts;
  std::vector<Message> messages = _unclassified(account_id, folder, limit);
  std::optional<AiConfig> config;
  if (!messages.empty()) {
    config = _config(false);
    counts.skipped_no_ai = !config;
  }
  // Moves left over by an earlier sweep (the server was unreachable) are
  // retried even when there is nothing to classify.
  if (!config) {
    counts.archived += archive_sweep(account_id);
    return counts;
  }
  size_t total = messages.size();
  size_t batches = std::max<size_t>(1, (total + CLASSIFY_BATCH_SIZE - 1) / CLASSIFY_BATCH_SIZE);
  _classify_in_batches(*config, account_id, messages, "organize classify failed: {}",
                       [&](const std::vector<Message>&, const std::vector<Classification>& results,
                           const Applied& applied, size_t done) {
                         counts.classified += static_cast<long long>(results.size());
                         counts.archived += static_cast<long long>(applied.archived.size());
                         if (progress) {
                           progress(static_cast<double>(done) / static_cast<double>(batches),
                                    fmt::format("分类 {}/{}", counts.classified, total));
                         }
                       });
  if (progress) progress(1.0, "归档移动中");
  counts.archived += archive_sweep(account_id);
  return counts;
}

OrganizeCounts organize_accounts(std::optional<long long> account_id, const std::string& folder, long long limit,
                                 const OrganizeProgress& progress) {
  std::vector<long long> accounts;
  if (account_id) {
    accounts.push_back(*account_id);
  } else {
    for (const auto& r : db::get_conn().all("SELECT id FROM accounts ORDER BY id")) accounts.push_back(r.integer("id"));
  }
  OrganizeCounts total;
  const size_t t = accounts.size();
  for (size_t i = 0; i < t; ++i) {
    auto inner = [&](double fraction, const std::string& detail) {
      if (!progress) return;
      double p = std::min(0.99, (static_cast<double>(i) + fraction) / static_cast<double>(t));
      progress(p, t > 1 ? fmt::format("账号 {}/{} · {}", i + 1, t, detail) : detail);
    };
    total += classify_missing(accounts[i], folder, limit, inner);
    if (progress) {
      progress(static_cast<double>(i + 1) / static_cast<double>(t),
               fmt::format("账号 {}/{} · 已分类 {}", i + 1, t, total.classified));
    }
  }
  return total;
}

void register_organize_runner() {
  jobs::register_runner(ORGANIZE_JOB_KIND, [](long long job_id, const Json& payload) -> Json {
    std::optional<long long> account_id;
    if (auto it = payload.find("account_id"); it != payload.end() && it->is_number_integer()) {
      account_id = it->get<long long>();
    }
    std::string folder = ORGANIZE_DEFAULT_FOLDER;
    if (auto it = payload.find("folder"); it != payload.end() && it->is_string() && !it->get<std::string>().empty()) {
      folder = it->get<std::string>();
    }
    long long limit = ORGANIZE_DEFAULT_LIMIT;
    if (auto it = payload.find("limit"); it != payload.end() && it->is_number_integer()) limit = it->get<long long>();
    auto report = [job_id](double p, const std::string& detail) { jobs::report(job_id, "classifying", p, detail); };
    return organize_accounts(account_id, folder, limit, report).to_json();
  });
}

long long submit_organize(std::optional<long long> account_id, const std::string& folder, long long limit) {
  Json payload = {{"account_id", account_id ? Json(*account_id) : Json(nullptr)}, {"folder", folder}, {"limit", limit}};
  return jobs::submit(ORGANIZE_JOB_KIND, account_id, true, std::move(payload));
}

PipelineTuning pipeline_tuning() {
  std::lock_guard lock(_tuning_mutex());
  return _tuning();
}

void set_pipeline_tuning(PipelineTuning tuning) {
  std::lock_guard lock(_tuning_mutex());
  _tuning() = std::move(tuning);
}

}  // namespace velmo::ai
