// A copy of each draft the user is writing, kept in the account's Drafts
// folder on the server, so that it shows in 草稿箱 here (once that folder is
// synced) and on the user's other devices. The local row stays what the
// workbench edits; the copy follows it.
//
// Which drafts have a copy: status "editing" or "scheduled", changed by the
// user since it was created (`edited`; a workbench opened and closed without
// typing leaves nothing on the server). A draft whose `revision` went past the
// copied one is appended anew (flags \Draft \Seen), then the previous copy is
// deleted for good (that UID only); a draft sent, discarded, sent back for
// review or deleted loses its copy. A deleted row leaves its copy's place in
// `server_draft_removals` (a trigger), so the copy goes after the row.
//
// Runs on the scheduler's tick (once a minute, so typing is not copied key by
// key) and is best effort: a server without a Drafts folder, an account that
// cannot log in, or any failure leaves the draft for the next tick with a
// warning in the log. Nothing here changes a draft beyond its copy columns.
#pragma once
#include <stop_token>

namespace velmo::compose {

struct ServerDraftsResult {
  int copied = 0;   // drafts appended (new or renewed)
  int removed = 0;  // copies deleted
  int failed = 0;   // drafts or removals left for the next tick
};

ServerDraftsResult sync_server_drafts(std::stop_token stop = {});

}  // namespace velmo::compose
