// The background step that brings stored mail into the current search index
// after an upgrade: every row is indexed with the current tokenizer, and a
// message that has only an HTML body gets its text (body_text and snippet) from
// the HTML first. Runs after start-up in its own thread, in small chunks that
// each commit on their own, so the service answers at once and a stop or crash
// loses at most one chunk; the next start resumes where it stopped. Until it is
// done searches use the older index (db::search_index_pending).
#pragma once
#include <stop_token>

namespace velmo::store {

// Rows per chunk; each chunk is one short write transaction.
inline constexpr int SEARCH_FILL_CHUNK = 200;

// Fills until done or until `stop` is requested. Returns true when the index is
// complete (also when there was nothing to do).
bool fill_search_index(std::stop_token stop = {});

// Starts a background thread that builds the Chinese fold table and runs
// fill_search_index when there is work; stop waits for the current chunk.
void start_search_fill();
void stop_search_fill();

}  // namespace velmo::store
