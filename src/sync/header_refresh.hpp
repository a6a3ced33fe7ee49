// Mail stored by an older version is completed from the server: the names of
// its recipients (it kept only their addresses, so a search for a name missed
// it), its In-Reply-To and References (which conversations are made from) and
// its List-Unsubscribe (for 退订).
// Rows with headers_done 0 are read again in batches of one folder
// (BODY.PEEK of six header fields, nothing marked read), their recipients
// re-indexed for search and the message threaded again with its references.
//
// Runs on the scheduler's tick and is best effort: an account that cannot log
// in is left for a later tick; a UID the server no longer has just loses its
// mark (the sync removes its row). Waits while the search index is being
// rebuilt, whose triggers would see the recipients change twice.
#pragma once
#include <stop_token>

namespace velmo::sync {

// Messages read per tick, at most; one folder's batch per command.
inline constexpr int HEADER_REFRESH_BATCH = 500;
inline constexpr int HEADER_REFRESH_PER_TICK = 2000;

struct HeaderRefreshResult {
  int refreshed = 0;  // rows completed from the server
  int gone = 0;       // rows the server did not answer for (mark cleared)
  int failed = 0;     // batches left for a later tick
};

HeaderRefreshResult refresh_stored_headers(std::stop_token stop = {});

}  // namespace velmo::sync
