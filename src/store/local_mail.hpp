// Mirroring a server change in the local store, once the server has accepted
// it: a message that left its folder (deleted here, with its attachment
// files), a message that arrived in another folder under a new UID, and the
// local archive mark.
//
// Stateless; any thread.
#pragma once
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace velmo::store {

// The message rows of these ids that exist, with the given columns of
// `emails`, in the order of `ids` (each id once).
std::vector<db::Row> email_rows(const std::string& columns, const std::vector<long long>& ids);

// Deletes the message rows (their attachment and full-text rows follow) and
// then each message's attachment directory.
void delete_local_emails(const std::vector<long long>& ids);

// The message now lives in `folder` under `uid`; with `clear_archived` its
// archive mark is cleared too. When a sync has stored that (folder, UID)
// meanwhile, the row it made stands for the message and this one is deleted.
void place_local_email(long long id, const std::string& folder, long long uid, bool clear_archived);

void clear_archived_mark(long long id);

// "1:3,7,9:12" for the UIDs (any order, duplicates allowed), cut into sets of
// at most `max_chars` characters each.
std::vector<std::string> uid_sets(std::vector<long long> uids, size_t max_chars = 4000);

}  // namespace velmo::store
