/*
 * Turns the numeric genre texts found in tags into names. genre_lookup reads the number out of the
 * text and has genre_table_name search the table; genre_name wraps this for callers who need a
 * string of their own and falls back to the text itself. The table is constant, so the functions
 * can be called in any order.
 */
#include "plugin/tags/genre.h"

#include <cstdlib>
#include <cstring>

// Sorted by name, so the position is not the genre number: number 0, "Blues", is the fifteenth
// entry. Keep GENRE_COUNT equal to the number of entries, since a shortfall would compile and
// leave zeroed entries at the end.
const GenreEntry genre_table[GENRE_COUNT] = {
    {123, "Acapella"},
    {34, "Acid"},
    {74, "Acid Jazz"},
    {73, "Acid Punk"},
    {99, "Acoustic"},
    {40, "AlternRock"},
    {20, "Alternative"},
    {26, "Ambient"},
    {90, "Avantgarde"},
    {116, "Ballad"},
    {41, "Bass"},
    {85, "Bebob"},
    {96, "Big Band"},
    {89, "Bluegrass"},
    {0, "Blues"},
    {107, "Booty Bass"},
    {65, "Cabaret"},
    {88, "Celtic"},
    {104, "Chamber Music"},
    {102, "Chanson"},
    {97, "Chorus"},
    {61, "Christian Rap"},
    {1, "Classic Rock"},
    {32, "Classical"},
    {112, "Club"},
    {57, "Comedy"},
    {2, "Country"},
    {58, "Cult"},
    {3, "Dance"},
    {125, "Dance Hall"},
    {50, "Darkwave"},
    {254, "Data"},
    {22, "Death Metal"},
    {4, "Disco"},
    {55, "Dream"},
    {122, "Drum Solo"},
    {120, "Duet"},
    {98, "Easy Listening"},
    {52, "Electronic"},
    {48, "Ethnic"},
    {124, "Euro-House"},
    {25, "Euro-Techno"},
    {54, "Eurodance"},
    {84, "Fast Fusion"},
    {80, "Folk"},
    {81, "Folk-Rock"},
    {115, "Folklore"},
    {119, "Freestyle"},
    {5, "Funk"},
    {30, "Fusion"},
    {36, "Game"},
    {59, "Gangsta"},
    {38, "Gospel"},
    {49, "Gothic"},
    {91, "Gothic Rock"},
    {6, "Grunge"},
    {79, "Hard Rock"},
    {7, "Hip-Hop"},
    {35, "House"},
    {100, "Humour"},
    {19, "Industrial"},
    {33, "Instrumental"},
    {46, "Instrumental Pop"},
    {47, "Instrumental Rock"},
    {8, "Jazz"},
    {29, "Jazz+Funk"},
    {63, "Jungle"},
    {86, "Latin"},
    {71, "Lo-Fi"},
    {45, "Meditative"},
    {9, "Metal"},
    {77, "Musical"},
    {82, "National Folk"},
    {64, "Native American"},
    {10, "New Age"},
    {66, "New Wave"},
    {39, "Noise"},
    {255, "Not Set"},
    {11, "Oldies"},
    {103, "Opera"},
    {12, "Other"},
    {75, "Polka"},
    {13, "Pop"},
    {53, "Pop-Folk"},
    {62, "Pop/Funk"},
    {109, "Porn Groove"},
    {117, "Power Ballad"},
    {23, "Pranks"},
    {108, "Primus"},
    {92, "Progressive Rock"},
    {67, "Psychadelic"},
    {93, "Psychedelic Rock"},
    {43, "Punk"},
    {121, "Punk Rock"},
    {14, "R&B"},
    {15, "Rap"},
    {68, "Rave"},
    {16, "Reggae"},
    {76, "Retro"},
    {87, "Revival"},
    {118, "Rhythmic Soul"},
    {17, "Rock"},
    {78, "Rock & Roll"},
    {114, "Samba"},
    {110, "Satire"},
    {69, "Showtunes"},
    {21, "Ska"},
    {111, "Slow Jam"},
    {95, "Slow Rock"},
    {105, "Sonata"},
    {42, "Soul"},
    {37, "Sound Clip"},
    {24, "Soundtrack"},
    {56, "Southern Rock"},
    {44, "Space"},
    {101, "Speech"},
    {83, "Swing"},
    {94, "Symphonic Rock"},
    {106, "Symphony"},
    {113, "Tango"},
    {18, "Techno"},
    {51, "Techno-Industrial"},
    {60, "Top 40"},
    {70, "Trailer"},
    {31, "Trance"},
    {72, "Tribal"},
    {27, "Trip-Hop"},
    {28, "Vocal"},
};

// The parameter is an int, so values a uint8_t could not hold, such as -1 or 300, simply match
// nothing; 126 to 253 are not in the table either. The result points into the table and must not
// be freed.
const char* genre_table_name(int n)
{
    for (const GenreEntry& e : genre_table) {
        if (e.number == n) return e.name;
    }
    return nullptr;
}

const char* genre_lookup(const char* text)
{
    // The first character is skipped unseen, normally the opening bracket. Testing it for NUL
    // first makes reading text[1] valid; for the one-character text "7", text[1] is the NUL and
    // the result is null.
    if (text == nullptr || text[0] == '\0' || text[1] < '0' || text[1] > '9') return nullptr;
    int n = 0;
    // Stops at the first character that is not a digit, so in "(17)Rock" n goes from 1 to 17 and
    // the rest is ignored.
    for (const char* p = text + 1; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        // Checked after each digit, so n cannot overflow however long the digit run is: it reaches
        // at most 255 * 10 + 9 = 2559 before the return.
        if (n > 255) return nullptr;  // no genre has a larger number
    }
    return genre_table_name(n);
}

char* genre_name(const char* text)
{
    const char* name = genre_lookup(text);
    // "(17)" gives a copy of "Rock", "(126)" matches no entry and gives a copy of "(126)", and a
    // null text gives an allocated empty string, so null is left to mean a failed malloc.
    const char* source = name != nullptr ? name : text != nullptr ? text : "";
    const size_t n = std::strlen(source) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, source, n);
    return copy;
}
