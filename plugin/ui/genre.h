// Genre names of the ID3v1 genre numbers, which ID3v2 content-type frames refer to as
// "(17)", "(17)Rock" or "17".
#pragma once

#include <cstddef>
#include <cstdint>

struct GenreEntry {
    uint8_t number;
    char name[30];  // NUL-padded; the longest name takes 22 characters
};

// Entries in the genre table: the ID3v1 genres 0 ... 125, 254 "Data" and 255 "Not Set".
constexpr size_t GENRE_COUNT = 128;

// The genre table, in order of name (lookups go by number).
extern const GenreEntry genre_table[GENRE_COUNT];

// The name of genre number n, or null when the table has no such number.
const char* genre_lookup(unsigned n);

// The number a genre text refers to: the decimal digits that start at its second
// character (the first, normally "(", is skipped). -1 when the second character is no
// digit. Works on 8-bit and on wide text.
long genre_number(const char* text);
long genre_number(const wchar_t* text);

// A newly allocated (new[]) copy of the genre's name when the text refers to a known
// number, else of the text itself; the caller frees it with delete[]. Null when memory
// runs out.
char* genre_name(const char* text);
