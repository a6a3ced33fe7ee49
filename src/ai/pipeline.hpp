// What happens to new mail once the sync has stored it, and the later catch-up
// for mail that never got that far.
//
// One run over an account's new INBOX messages (process_new_emails):
//   sender lists (whitelisted: left alone; blacklisted: marked for the archive)
//   -> server archive sweep + "黑名单过滤" notification when any was blacklisted
//   -> classification in batches of CLASSIFY_BATCH_SIZE, results written,
//      "promo" marked for the archive
//   -> server archive sweep + "AI 已归档" notification when any was marked
//   -> reply drafts waiting for review, with their notifications.
//
// The model is a guest here: it may be unconfigured, down, slow or talk
// nonsense, and mail must neither be lost nor held up by it. A batch that the
// model answers unusably (or with an error status) is skipped and the next one
// tried; once a call could not reach the model at all (refused connection,
// time-out, or on the sync thread an answer slower than PIPELINE_CALL_LIMIT)
// the run stops asking it, since every further call would wait out the same
// time-out while the account's next sync waits. Skipped messages keep no
// `ai_classified_at` and are what classify_missing picks up later.
//
// Archive marks (`archived_local` = 1) set here are queued (`archive_moves`)
// and moved to the account's archive folder on the server by the sweep,
// unless the user's decision about older locally archived mail is still open
// (`archive_migrate_done` 0). Only queued marks move: mail an earlier version
// archived only locally carries the same mark, and the user may have chosen
// to leave it where it is. A queued mark stays until its message was moved, so
// a failed sweep is repeated by the next one.
//
// Threads: process_new_emails runs on the account's sync thread (the sync's
// new-mail hook), classify_missing and the "organize" job on a job thread. Two
// sweeps of one account may overlap; moving a message already moved fails,
// is logged, and the marks keep the next sweep right. Nothing here throws to
// its caller except where stated.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm_types.hpp"
#include "util/json.hpp"

namespace velmo::ai {

inline constexpr size_t CLASSIFY_BATCH_SIZE = 20;
inline constexpr size_t BODY_HEAD_CHARS = 600;
inline constexpr long long ORGANIZE_DEFAULT_LIMIT = 200;
inline constexpr const char* ORGANIZE_DEFAULT_FOLDER = "INBOX";
inline constexpr const char* ORGANIZE_JOB_KIND = "organize";
// A message the model leaves without an answer (its batch was answered without
// it, or refused) is offered again after a growing pause, CLASSIFY_RETRY_MINUTES
// after its first and second miss, and no more after CLASSIFY_MAX_ATTEMPTS; so
// a few messages the model cannot handle never crowd older mail out of a run.
// A model that cannot be reached at all counts against no message.
inline constexpr int CLASSIFY_MAX_ATTEMPTS = 3;
inline constexpr int CLASSIFY_RETRY_MINUTES[] = {60, 360};
// The longest one model call of process_new_emails may take, answer included.
inline constexpr std::chrono::milliseconds PIPELINE_CALL_LIMIT{120000};

// The text of a message the classifier sees: the plain body trimmed, or when
// that is empty the HTML body's text pieces joined by spaces; every run of
// white space made one space; cut to BODY_HEAD_CHARS characters.
std::string body_head(std::string_view body_text, std::string_view body_html);

// Whether the address is one nobody reads: it contains "no-reply", "noreply",
// "donotreply" or "mailer-daemon", in any letter case.
bool is_no_reply_sender(std::string_view address);

// The pipeline over new INBOX messages of one account (ids in arrival order).
// Never throws.
void process_new_emails(long long account_id, const std::string& account_email,
                        const std::vector<long long>& email_ids);

// Marks the messages for the archive and queues their move for the next sweep
// (the blacklist, marketing mail, and any other automatic archiving).
void mark_for_archive(const std::vector<long long>& ids);

// Moves the account's queued messages into its archive folder on the server;
// the number moved. Does nothing while `archive_migrate_done` is 0. Never
// throws: a failure is logged and ends the sweep.
int archive_sweep(long long account_id);

struct OrganizeCounts {
  long long classified = 0;
  long long archived = 0;
  long long drafts = 0;  // always 0: the catch-up writes no drafts
  bool skipped_no_ai = false;
  Json to_json() const;
  OrganizeCounts& operator+=(const OrganizeCounts& other);
};

// Progress of a catch-up: fraction 0..1 and a detail text for the user.
using OrganizeProgress = std::function<void(double fraction, const std::string& detail)>;

// Classifies up to `limit` never-classified messages of the account's folder,
// newest first, leaving out senders on either list and messages waiting out a
// retry pause or given up (none of them count against the limit), then runs the archive sweep, which also runs when
// there was nothing to classify or no AI (queued moves are retried). Model
// failures skip their batch (see above). `archived` counts the messages
// marked and those moved. Throws only on database failures.
OrganizeCounts classify_missing(long long account_id, const std::string& folder = ORGANIZE_DEFAULT_FOLDER,
                                long long limit = ORGANIZE_DEFAULT_LIMIT, const OrganizeProgress& progress = {});

// classify_missing over one account, or every account in id order, with the
// job's progress ("classifying", never 1.0 before the last account's sweep
// has finished). The summed counts.
OrganizeCounts organize_accounts(std::optional<long long> account_id, const std::string& folder, long long limit,
                                 const OrganizeProgress& progress);

// Registers the "organize" job kind (payload: account_id or null, folder,
// limit) with the job runner; once, when the service is built.
void register_organize_runner();

// Submits an "organize" job, or returns the id of one already running for the
// same account (null: every account). The job's id.
long long submit_organize(std::optional<long long> account_id = std::nullopt,
                          const std::string& folder = ORGANIZE_DEFAULT_FOLDER,
                          long long limit = ORGANIZE_DEFAULT_LIMIT);

// Knobs for tests and benchmarks: model time-outs shorter than the client's
// defaults (their `total` applies to process_new_emails only). Process-wide,
// read at the start of each run.
struct PipelineTuning {
  std::optional<Timeouts> model_timeouts;
};
PipelineTuning pipeline_tuning();
void set_pipeline_tuning(PipelineTuning tuning);

}  // namespace velmo::ai
