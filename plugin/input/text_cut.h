// Where to cut a text that servers send as UTF-8 or, now and then, as Latin-1 (station
// names and song titles among them) so that it fits a buffer: never inside a UTF-8
// character, so that what is kept is still UTF-8. Portable code over bytes.
#pragma once

#include <cstddef>

// Whether text[0 .. length) is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_utf8(const char* text, size_t length);

// How many bytes of text[0 .. length) to keep in at most limit bytes: all of them when
// they fit; for UTF-8 text, the whole characters that fit; otherwise (Latin-1, one byte
// a character) limit.
size_t text_cut_length(const char* text, size_t length, size_t limit);
