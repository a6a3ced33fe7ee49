// The rule layer that looks at a draft before it goes out: no model and no
// network, so every sending path can afford it. The drafts API shows the list
// to the user, who may send anyway; the scheduler and the agent's send tool
// refuse to send while a blocker is present.
//
// Issues come out in a fixed order: the subject, at most one placeholder, then
// attachments. Placeholders are looked for in the body's plain text (the HTML
// converted as the plain-text part of the sent mail is), so markup never counts.
// Bounded time on any input: the patterns are linear and run under the regex
// match limit.
// No state: any thread (draft_rule_issues reads the database on the caller's
// connection).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmo::compose {

inline constexpr const char* SEVERITY_BLOCKER = "blocker";
inline constexpr const char* SEVERITY_WARN = "warn";

struct PrecheckIssue {
  std::string code;      // "empty_subject", "placeholder", "attachment_missing", "attachment_unmentioned"
  std::string severity;  // SEVERITY_BLOCKER or SEVERITY_WARN
  std::string message;   // for the user, Chinese
  bool operator==(const PrecheckIssue&) const = default;
};

std::vector<PrecheckIssue> rule_issues(std::string_view subject, std::string_view body_html, bool has_attachments);

// rule_issues for a stored draft: its attachment rows are counted (the files are
// not checked on disk).
std::vector<PrecheckIssue> draft_rule_issues(long long draft_id, std::string_view subject,
                                             std::string_view body_html);

bool has_blocker(const std::vector<PrecheckIssue>& issues);

}  // namespace velmo::compose
