// How search sees text: the folding shared by the full-text index and the
// substring rule, and the FTS5 tokenizer "velmo_trigram" that the index of
// `emails_fts` uses.
//
// Folding, character by character: traditional Chinese to simplified (see
// util/han_fold.hpp), then letter case. The substring rule for one- and
// two-character queries is SQL LIKE over the Chinese-folded columns, so its
// case folding is LIKE's (ASCII only); the index additionally folds the case of
// the common non-ASCII alphabets (Latin, Greek, Cyrillic, full-width Latin), so
// that longer queries find "Über" with "über". A short query containing such a
// letter is checked against LIKE after the index lookup (needs_like_check).
//
// The tokenizer emits, for every column value, each three-character window
// (like SQLite's trigram tokenizer) and then the last two characters and the
// last character as tokens of their own. A one- or two-character text then
// occurs in a value exactly when some token begins with it, so a prefix query
// ("ab"*) answers short queries from the index: the windows cover every place
// but the end of the value, and the two tail tokens cover the end. Queries of
// fewer than three characters match nothing unless asked as a prefix.
//
// Characters are read as SQLite reads them (an invalid sequence is one
// character, surrogates and U+FFFE/U+FFFF count as U+FFFD), so the index and
// LIKE agree on what a character is.
//
// register_text_search() installs the tokenizer and the SQL function
// fold_han(text) on every connection opened afterwards in this process.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace velmo::db {

inline constexpr const char* SEARCH_TOKENIZER = "velmo_trigram";

// Makes every later sqlite3_open of this process register the tokenizer and
// fold_han(). Idempotent; Connection's constructor calls it.
void register_text_search();

// Number of characters as SQLite counts them.
size_t search_length(std::string_view s);
// Traditional Chinese characters replaced by their simplified form; nothing
// else changes. The same as the SQL function fold_han().
std::string fold_han(std::string_view s);
// True when the index folds some character of `q` more widely than LIKE does,
// so that index hits for `q` must be checked against LIKE.
bool needs_like_check(std::string_view q);

// Byte range [first, second) of the first place in `text` where `q` occurs
// under the index's folding; nothing when it does not occur or `q` is empty.
std::optional<std::pair<size_t, size_t>> find_folded(std::string_view text, std::string_view q);

}  // namespace velmo::db
