// Conversations: which stored messages belong together.
//
// A message joins the thread of any message id it has or refers to (its
// Message-ID, In-Reply-To and References), across every folder of its account,
// Sent included; when those ids belong to several threads, the threads merge
// into the oldest. An id referred to but never stored keeps its place (a row in
// thread_keys), so a message's parent that arrives later, or never, still
// joins its siblings. This is the grouping of the well-known reference
// threading, kept incrementally: a new message costs a few lookups per id it
// names, whatever the mailbox's size.
//
// Only a reply (a subject starting with Re:, 回复:, 答复:, Fwd:, 转发: and the
// like) whose ids are all unknown falls back to its subject: it joins the
// newest thread of the account with the same subject (prefixes stripped) that
// has a message within SUBJECT_WINDOW_DAYS of it. Two messages that merely
// share a subject never join.
//
// Broken ids: a message without a Message-ID is its own thread unless it
// refers to one. A second message with the same Message-ID and another
// subject (a mailer that reuses ids) gets its own id; the same message stored
// twice (in two folders, or sent to oneself) joins the first.
//
// Stored mail is threaded by a background pass (thread_fill) after an upgrade;
// messages stored afterwards are threaded as they are stored.
#pragma once
#include <stop_token>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "mail/mime.hpp"

namespace velmo::store {

inline constexpr int SUBJECT_WINDOW_DAYS = 30;

// The subject as threads compare it: reply and forward prefixes (English and
// Chinese, with ASCII or full-width colons, "Re[2]:" included) stripped from
// the front, white space collapsed, ASCII letters in lower case.
std::string subject_key(std::string_view subject);
// Whether the subject starts with a reply or forward prefix.
bool is_reply_subject(std::string_view subject);

// Puts the stored message `email_id` into its thread (merging the threads its
// ids join) and returns the thread's id; 0 when there is no such message.
// Runs in its own write transaction unless one is open.
long long thread_message(long long email_id);

// The thread a message about to be stored joins (merging the threads its ids
// join), for its row's thread_id: a row stored with its thread is never
// rewritten to note it, which would copy its bodies. `date` is its sort key
// (empty when it has none). Runs in its own write transaction unless one is open.
long long thread_for_new(long long account_id, const mail::ParsedMessage& message, const std::string& date);

// Threads stored messages that have no thread yet, oldest first, in chunks of
// one transaction each; stops when `stop` is requested between chunks.
// Returns the number threaded.
long long thread_unthreaded(const std::stop_token& stop);

// The background pass at start-up, and its stop (at shutdown).
void start_thread_fill();
void stop_thread_fill();

}  // namespace velmo::store
