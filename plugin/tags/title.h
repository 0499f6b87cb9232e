// Playlist titles and lengths for the host: query_file_info and the title format.
#pragma once

#include <cstddef>

// Longest text a title step appends (a tag text or the file name part), in characters.
constexpr size_t TITLE_PART_CHARS = 255;
// The title format starts no new step once this many characters stand in the title.
constexpr size_t TITLE_STEP_LIMIT = 249;
// Bytes format_title may write, NUL included: a last step may start just below the
// limit and append a whole part.
constexpr size_t TITLE_MAX_BYTES = TITLE_STEP_LIMIT + TITLE_PART_CHARS + 1;

// InputModule slot 12. For a named file: its length in ms by a scan (0 when the scan
// fails) and its title; for a null or empty name: the playing file's length and title.
// title and length_ms may each be null.
void __cdecl query_file_info(char* name, char* title, int* length_ms);

// Writes the title of the named file by the format (at most TITLE_MAX_BYTES with the
// NUL). When no placeholder is substituted, the title is the file name without its
// directory and without a final ".aac" (any case).
void format_title(const char* name, char* title, const char* format);

// The name's last path component: the text after its last "\", walking the name as
// code page 932 text so that the second byte of a two-byte character is never taken for
// a "\". The whole name when it has none.
const char* last_path_component(const char* name);
