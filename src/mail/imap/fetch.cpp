// Fetching and parsing messages, new mail in chunks, and the flag searches.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "mail/imap/client.hpp"

namespace velmo::mail::imap {
namespace {

// Never marks messages as read: BODY.PEEK (RFC 3501 §6.4.5).
constexpr const char* FETCH_ITEMS = "(UID FLAGS BODY.PEEK[])";

// Waits for the given time or until a stop is requested. A zero or negative duration returns at
// once.
void _pause(Millis d, const std::stop_token& stop) {
  if (d.count() <= 0 || stop.stop_requested()) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nobody notifies this local condition variable. The predicate is always false, so a spurious
  // wake-up resumes the wait, and only the timeout or the stop token ends it.
  cv.wait_for(lock, stop, d, [] { return false; });
}

// The FETCH answers of one command, merged per sequence number (a server may
// send a message's items in more than one response).
void _collect(CommandResult& r, std::map<uint64_t, FetchResponse>& by_seq) {
  for (auto& resp : r.untagged) {
    auto* f = std::get_if<FetchResponse>(&resp);
    if (!f) continue;
    // When the sequence number is already present, try_emplace leaves its argument unmoved, so *f
    // can still be read for the merge below.
    auto [it, fresh] = by_seq.try_emplace(f->sequence, std::move(*f));
    if (fresh) continue;
    FetchResponse& into = it->second;
    // Only items present in the later response overwrite the entry. If message 4 arrives first
    // with its UID and flags and then with its body, the result has all three.
    if (f->uid) into.uid = f->uid;
    if (f->flags) into.flags = std::move(f->flags);
    if (f->body) into.body = std::move(f->body);
    if (f->truncated_from) into.truncated_from = f->truncated_from;
    if (f->header) into.header = std::move(f->header);
  }
}

// RFC822.SIZE of the UIDs between the first and the last of `uids` (the
// selected folder's), by UID; a UID the server did not answer for is absent.
std::map<long long, uint64_t> _sizes(ImapSession& session, const std::vector<long long>& uids) {
  std::map<long long, uint64_t> out;
  // Takes the first and last element as the bounds, so the list must be non-empty and ascending.
  // For 3 and 9 the set is "3:9", and sizes of messages in between may come back as well; the
  // caller looks up only its own UIDs.
  const std::string set = std::to_string(uids.front()) + ":" + std::to_string(uids.back());
  CommandResult r = session.run(cmd_uid_fetch(set, "(UID RFC822.SIZE)"));
  for (const auto& resp : r.untagged) {
    if (const auto* f = std::get_if<FetchResponse>(&resp); f && f->uid && f->size) {
      out[static_cast<long long>(*f->uid)] = *f->size;
    }
  }
  return out;
}

// Gathers the numbers of all SEARCH responses in the order received; they may be unsorted or
// repeated, so callers sort or use a set.
std::vector<long long> _numbers(const CommandResult& r) {
  std::vector<long long> out;
  for (const auto& resp : r.untagged) {
    if (const auto* s = std::get_if<SearchResponse>(&resp)) {
      for (uint64_t n : s->numbers) out.push_back(static_cast<long long>(n));
    }
  }
  return out;
}

}  // namespace

// The input may be in any order and contain duplicates. Results come by sequence number within one
// fetch and by ascending UID across single fetches. A UID the server no longer has is simply
// missing from the result.
std::vector<ParsedMessage> fetch_uids_parsed(ImapSession& session, const std::vector<long long>& uids) {
  std::vector<ParsedMessage> out;
  if (uids.empty()) return out;
  auto [lo_it, hi_it] = std::minmax_element(uids.begin(), uids.end());
  long long lo = *lo_it, hi = *hi_it;
  long long count = static_cast<long long>(uids.size());

  auto fetch = [&](const std::string& set) {
    CommandResult r = session.run(cmd_uid_fetch(set, FETCH_ITEMS));
    std::map<uint64_t, FetchResponse> by_seq;
    _collect(r, by_seq);
    // The needed responses have been moved into by_seq, so the rest is released before the parsing
    // starts.
    r.untagged.clear();
    for (auto& [seq, f] : by_seq) {
      // A server may also send FETCH responses nobody asked for, such as a flag change; those
      // carry no body and are skipped here.
      if (!f.uid || !f.body) continue;
      ParsedMessage m = parse_message(*f.body);
      // Frees the raw bytes as soon as they are parsed, so that a large batch is not held both raw
      // and parsed.
      f.body.reset();
      if (f.truncated_from) mark_oversized(m, *f.truncated_from);
      m.uid = static_cast<long long>(*f.uid);
      if (f.flags) m.flags = std::set<std::string>(f.flags->begin(), f.flags->end());
      out.push_back(std::move(m));
    }
  };

  // UIDs 10, 12 and 20 span 11 numbers, and 2 * 3 + 5 is 11, so they go out as "10:20". With 21 in
  // place of 20 the span is 12 and each is fetched alone.
  if (hi - lo + 1 <= 2 * count + 5) {
    // Dense: one range. Sparse sets are fetched one by one because some servers
    // answer a range or a list over a sparse set with everything in between.
    fetch(lo == hi ? std::to_string(lo) : std::to_string(lo) + ":" + std::to_string(hi));
  } else {
    std::vector<long long> sorted(uids);
    std::sort(sorted.begin(), sorted.end());
    // Without this a UID given twice would be fetched and returned twice.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (long long uid : sorted) fetch(std::to_string(uid));
  }
  return out;
}

// Leaves the folder selected in the session.
std::optional<RawMessage> fetch_raw(ImapSession& session, const std::string& folder, long long uid) {
  session.select(folder);
  CommandResult r = session.run(cmd_uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])"));
  std::map<uint64_t, FetchResponse> by_seq;
  _collect(r, by_seq);
  for (auto& [seq, f] : by_seq) {
    // Responses about other messages, or without a body, are passed over, so the bytes returned
    // belong to the UID asked for.
    if (!f.uid || static_cast<long long>(*f.uid) != uid || !f.body) continue;
    return RawMessage{std::move(*f.body), f.truncated_from};
  }
  return std::nullopt;
}

std::map<long long, ParsedMessage> fetch_address_headers(ImapSession& session, const std::string& folder,
                                                         const std::vector<long long>& uids) {
  std::map<long long, ParsedMessage> out;
  // An empty list would produce an empty sequence set, which is not a valid command.
  if (uids.empty()) return out;
  std::vector<long long> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // A sequence set of ranges (RFC 3501 §9, sequence-set): "3:5,9,12:14".
  std::string set;
  for (size_t i = 0; i < sorted.size();) {
    // j runs to the end of the consecutive UIDs starting at i. For 3, 4, 5, 9 the first pass
    // writes "3:5" and the second, where j stays at i, just "9".
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!set.empty()) set += ',';
    set += std::to_string(sorted[i]);
    if (j > i) set += ":" + std::to_string(sorted[j]);
    i = j + 1;
  }
  session.select(folder);
  CommandResult r = session.run(cmd_uid_fetch(set, "(UID BODY.PEEK[HEADER.FIELDS (TO CC IN-REPLY-TO REFERENCES LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST)])"));
  std::map<uint64_t, FetchResponse> by_seq;
  _collect(r, by_seq);
  // Used to drop answers for UIDs that were not requested.
  const std::set<long long> asked(sorted.begin(), sorted.end());
  for (auto& [seq, f] : by_seq) {
    if (!f.uid || !f.header || !asked.count(static_cast<long long>(*f.uid))) continue;
    // The added line break ensures a blank line after the headers, so the parser sees a message
    // with an empty body.
    ParsedMessage m = parse_message(*f.header + "\r\n");
    m.uid = static_cast<long long>(*f.uid);
    // std::move is only a cast here; the key is read from m.uid before the assignment empties m.
    out[m.uid] = std::move(m);
  }
  return out;
}

NewMailChunks iter_new_mail(ImapSession& session, const std::string& folder, long long last_uid,
                            NewMailOptions options) {
  session.select(folder);
  // With last_uid 41 the search is "UID 42:*".
  CommandResult r = session.run(cmd_uid_search("UID " + std::to_string(last_uid + 1) + ":*"));
  // "n:*" also matches the last message when n is above the largest UID.
  std::vector<long long> uids;
  for (long long u : _numbers(r)) {
    if (u > last_uid) uids.push_back(u);
  }
  // Ascending order without duplicates is what next() builds on: its chunks are consecutive
  // slices, and _sizes takes their ends as the range.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // With a chunk size of zero next() would return empty chunks without ever advancing.
  if (options.chunk_size == 0) options.chunk_size = NEW_MAIL_CHUNK;
  return NewMailChunks(session, last_uid, std::move(uids), std::move(options));
}

std::optional<std::vector<ParsedMessage>> NewMailChunks::next() {
  // Only nullopt ends the sequence. A chunk can be an empty vector when its messages have vanished
  // since the search, and the caller should then go on.
  if (pos_ >= uids_.size() || options_.stop.stop_requested()) return std::nullopt;
  size_t end = std::min(uids_.size(), pos_ + options_.chunk_size);
  std::vector<long long> chunk(uids_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               uids_.begin() + static_cast<std::ptrdiff_t>(end));
  // A single message is taken whatever its size, so asking for it would be a wasted round trip.
  if (options_.chunk_bytes > 0 && chunk.size() > 1) {
    const auto sizes = _sizes(*session_, chunk);
    uint64_t total = 0;
    size_t taken = 0;
    for (long long uid : chunk) {
      auto it = sizes.find(uid);
      // A message whose size the server did not report counts as zero and never causes a cut by
      // itself.
      const uint64_t size = it == sizes.end() ? 0 : it->second;
      // With the limit at 8 MiB and sizes of 3, 4 and 2 MiB, the first two make 7 and the third
      // would make 9, so it is left out. The check on taken lets a first message above the limit
      // through, so every chunk makes progress.
      if (taken > 0 && total + size > options_.chunk_bytes) break;
      total += size;
      ++taken;
    }
    chunk.resize(taken);
  }
  // Advances by what was taken, not by chunk_size, so messages cut off by size open the next
  // chunk.
  pos_ += chunk.size();
  std::vector<ParsedMessage> messages = fetch_uids_parsed(*session_, chunk);
  std::erase_if(messages, [&](const ParsedMessage& m) { return m.uid <= last_uid_; });
  // The fetch does not promise UID order, but callers are given each chunk ascending.
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  // Keeps each request short: some providers cut connections under sustained load.
  _pause(options_.pause, options_.stop);
  return messages;
}

// All or nothing: if selecting the folder or one of the four searches fails, the sets already
// filled are discarded. An empty set in a result therefore means that the search found nothing,
// not that it failed.
std::optional<FlagUids> search_flag_uids(ImapSession& session, const std::string& folder) {
  try {
    session.select(folder);
    FlagUids out;
    for (long long u : _numbers(session.run(cmd_uid_search("UNSEEN")))) out.unread.insert(u);
    for (long long u : _numbers(session.run(cmd_uid_search("FLAGGED")))) out.flagged.insert(u);
    for (long long u : _numbers(session.run(cmd_uid_search("ANSWERED")))) out.answered.insert(u);
    for (long long u : _numbers(session.run(cmd_uid_search(std::string("KEYWORD ") + FORWARDED_FLAG)))) out.forwarded.insert(u);
    return out;
  } catch (const std::exception& e) {
    session.logger().debug("flag search in {} failed: {}", folder, e.what());
    return std::nullopt;
  }
}

}  // namespace velmo::mail::imap
