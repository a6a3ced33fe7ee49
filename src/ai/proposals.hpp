// Rule proposals: the service notices when the user keeps archiving or
// deleting mail of one sender by hand and proposes to blacklist that sender.
// A proposal, once approved, is nothing but a sender-list entry; there is no
// rule engine.
//
// observe() records each message archived or trashed by the user (a message
// counts once, whatever is done to it later) and then calls propose(), which
// turns every sender with PROPOSE_THRESHOLD observations within WINDOW_DAYS
// into a "pending" proposal with an "AI 规则提议" notification, as long as
// fewer than MAX_PENDING proposals wait. A sender already on any sender list,
// or with a pending or rejected proposal, is never proposed (again).
//
// Threads: observe runs on the thread of the action (a job thread for batches,
// a request thread for single actions), propose also on request threads. Each
// insert commits on the calling thread's connection; a proposal is made under
// the write lock together with its duplicate check, so two threads proposing
// at once cannot both create one for the same sender.
#pragma once
#include <string>
#include <vector>

namespace velmo::ai {

inline constexpr int PROPOSE_THRESHOLD = 3;
inline constexpr int WINDOW_DAYS = 14;
inline constexpr int MAX_PENDING = 5;
inline constexpr size_t SAMPLE_SUBJECT_CHARS = 30;
inline constexpr size_t SAMPLE_SUBJECTS = 3;

// A message as it was before the user's action ran (a delete removes its row).
struct ObservedEmail {
  long long id = 0;
  long long account_id = 0;
  std::string sender_email;
};

// Records the messages of an "archive" or "trash" action (any other action is
// ignored), then proposes. Failures are logged, never thrown: an observation
// must not fail the user's action.
void observe(const std::vector<ObservedEmail>& emails, const std::string& action);

// Creates the proposals that are due; returns how many. Throws on database
// failures.
int propose();

}  // namespace velmo::ai
