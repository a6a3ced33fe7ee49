// Conversations in lists: the list with one row per thread, and one thread's
// messages. Threads are made by store/threads.hpp.
#pragma once
#include "store/email_list.hpp"

namespace velmo::store {

inline constexpr const char* THREAD_NOT_FOUND = "会话不存在";

// The condition (over "emails e") a message meets to count as part of its
// conversation: not in a trash, junk, drafts (the composer shows those) or
// all-mail (a second copy) folder.
inline constexpr const char* MEMBER_FOLDERS =
    "e.folder NOT IN (SELECT f.name FROM folders f WHERE f.account_id = e.account_id "
    "AND f.special_use IN ('trash', 'junk', 'drafts', 'all'))";

// The list of list_emails (the same filters, search included), one item per
// thread that has a message in it, ordered by the thread's newest message in
// the view: `total` threads and `items`, each the summary of that newest
// message plus `thread_id`, `count` (the thread's messages in every folder but
// trash, junk, drafts and all-mail), `view_ids` (its messages in the view,
// newest first: what an action on the row applies to), `participants` ({name,
// email, me} in the order they first wrote), `unread` and `starred` (any
// message in the view) and `latest_date`. `pending`: stored messages not yet
// grouped (each shown alone until then).
Json list_threads(const EmailListQuery& query);

// `thread_id`, `subject` (of its first message) and `items`: the summaries of
// its messages oldest first, in every folder but trash, junk, drafts and
// all-mail. Throws EmailError(not_found) when it has none.
Json get_thread(long long thread_id);

}  // namespace velmo::store
