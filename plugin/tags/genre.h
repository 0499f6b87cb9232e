// Genre names of the ID3v1 genre numbers, as playlist titles and the file information
// dialog show them.
#pragma once

#include <cstdint>

// Longest genre name, in bytes with its NUL padding.
constexpr int GENRE_NAME_BYTES = 30;

struct GenreEntry {
    uint8_t number;
    char name[GENRE_NAME_BYTES];
};

// The ID3v1 genres 0 ... 125 plus 254 "Data" and 255 "Not Set", in order of name.
constexpr int GENRE_COUNT = 128;
extern const GenreEntry genre_table[GENRE_COUNT];

// The name of genre number n, or null when the table has no such number.
const char* genre_table_name(int n);

// The genre a tag text stands for: when its second character is a decimal digit, the
// name of the number its leading digits from there on give ("(17)" and "(17)Rock" give
// "Rock", "17" gives "Hip-Hop"); null in every other case and for unknown numbers.
const char* genre_lookup(const char* text);

// A newly allocated copy (malloc) of genre_lookup's name, or of the text itself when it
// stands for no genre; the caller frees it with free. Null only when memory runs out.
char* genre_name(const char* text);
