// Observations of the user's clean-ups and the blacklist proposals made from them.
#include "ai/proposals.hpp"

#include <fmt/format.h>

#include "contacts/sender_lists.hpp"
#include "db/connection.hpp"
#include "notify/notifications.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Turns repeated manual clean-ups into blacklist proposals. observe normalises the senders and
// stores the observations in one transaction, then calls propose, which counts recent observations
// per sender and handles each due sender in a transaction of its own. The observation and proposal
// tables carry all state between calls, so propose can also run alone and pick up senders left
// over earlier. Database errors leave propose as exceptions, but observe catches and logs them.
const log::Logger& _log() {
  static const log::Logger logger("ai.proposals");
  return logger;
}

// Whether any sender list already speaks about this address, by the exact
// address or by its domain: blacklisted mail needs no proposal, and
// whitelisted or image-trusted senders are ones the user wants.
bool _listed(const std::string& sender, const contacts::SenderLists& lists) {
  for (const auto* list : {&lists.whitelist, &lists.blacklist, &lists.image_trust}) {
    for (const auto& pattern : *list) {
      if (contacts::sender_matches(sender, pattern)) return true;
    }
  }
  return false;
}

// The subjects of the sender's three newest stored messages, each cut, joined
// with a full-width semicolon.
std::string _sample(db::Connection& c, const std::string& sender) {
  std::vector<std::string> subjects;
  // The column is lowered and trimmed in the query because the sender passed in was normalised
  // that way by observe; mixed-case addresses would otherwise find no subjects.
  for (const auto& r : c.all("SELECT subject FROM emails WHERE lower(trim(sender_email)) = ? ORDER BY id DESC LIMIT ?",
                             {sender, static_cast<long long>(SAMPLE_SUBJECTS)})) {
    subjects.push_back(text::utf8_prefix(r.text("subject"), SAMPLE_SUBJECT_CHARS));
  }
  return text::join(subjects, "；");
}

}  // namespace

void observe(const std::vector<ObservedEmail>& emails, const std::string& action) {
  if ((action != "archive" && action != "trash") || emails.empty()) return;
  try {
    db::tx([&](db::Connection& c) {
      for (const auto& e : emails) {
        std::string sender = text::lower_ascii(text::trim(e.sender_email));
        // A sender without "@" cannot serve as an address pattern, so the message is left out and
        // the rest of the batch continues.
        if (sender.empty() || sender.find('@') == std::string::npos) continue;
        c.run("INSERT OR IGNORE INTO rule_observations(email_id, account_id, sender_email, action) VALUES(?, ?, ?, ?)",
              {e.id, e.account_id, sender, action});
      }
    });
    propose();
  } catch (const std::exception& e) {
    _log().warning("observing {} messages ({}) failed: {}", emails.size(), action, text::to_valid_utf8(e.what()));
  }
}

int propose() {
  // The most frequent senders come first, so they get the free proposal slots; ties are ordered by
  // address. With a threshold of 3 and a window of 14 days, two observations today and one from 20
  // days ago are not enough.
  auto& conn = db::get_conn();
  auto due = conn.all(
      "SELECT sender_email, COUNT(*) AS n FROM rule_observations "
      "WHERE created_at >= datetime('now', ?) GROUP BY sender_email HAVING COUNT(*) >= ? "
      "ORDER BY n DESC, sender_email",
      {fmt::format("-{} days", WINDOW_DAYS), PROPOSE_THRESHOLD});
  if (due.empty()) return 0;
  contacts::SenderLists lists = contacts::get_sender_lists();
  int created = 0;
  for (const auto& row : due) {
    std::string sender = row.text("sender_email");
    long long count = row.integer("n");
    if (_listed(sender, lists)) continue;
    enum class Outcome { skipped, full, created };
    Outcome outcome = db::tx([&](db::Connection& c) {
      // A pending proposal avoids duplicates and a rejected one is a lasting no. Other statuses do
      // not block, so such a sender is kept out only by the lists checked above.
      if (c.scalar("SELECT 1 FROM agent_proposals WHERE pattern = ? AND status IN ('pending', 'rejected') LIMIT 1",
                   {sender})) {
        return Outcome::skipped;
      }
      // With four pending proposals one more is made; the next sender then finds five and the loop
      // ends. Observations are not used up, so that sender can be proposed later while still
      // within the window.
      if (c.scalar("SELECT COUNT(*) FROM agent_proposals WHERE status = 'pending'").value_or(0) >= MAX_PENDING) {
        return Outcome::full;
      }
      c.run("INSERT INTO agent_proposals(pattern, evidence_count, sample_subjects) VALUES(?, ?, ?)",
            {sender, count, _sample(c, sender)});
      return Outcome::created;
    });
    if (outcome == Outcome::full) break;
    if (outcome == Outcome::skipped) continue;
    ++created;
    // Sent after the transaction call has returned, so a rolled-back proposal causes no
    // notification.
    notify::add_notification(
        notify::NOTIFY_AI_PROPOSAL, "AI 规则提议",
        fmt::format("「{}」近 {} 天被你手动整理 {} 次——到 设置-AI 用量-规则提议 采纳或忽略", sender, WINDOW_DAYS, count));
  }
  return created;
}

}  // namespace velmo::ai
