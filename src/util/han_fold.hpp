// Folding of traditional Chinese characters to their simplified form, one
// character at a time, so that search finds 自然療法 with 自然疗法 and the other
// way round. The table comes from OpenCC's traditional-to-simplified
// conversion (Debian's libopencc data) and is built once per process on first
// use; without the OpenCC data every character folds to itself (logged once).
//
// Character by character, not phrase by phrase: a substring of the folded text
// is then always the fold of a substring of the text, which is what substring
// search needs; and the text keeps its length in characters.
//
// Any thread; the table is read-only once built.
#pragma once
#include <string>

namespace velmo::han {

// The simplified form of `c`, or `c` itself.
char32_t simplified(char32_t c);

// Appends the UTF-8 encoding of the code point `c`.
void append_utf8(std::string& out, char32_t c);

// Builds the table now (start-up may call this so that the first search does
// not pay for it). Safe to call any number of times.
void preload();

}  // namespace velmo::han
