// Reading the texts of a file's ID3v2 tag through id3lib: the text of a frame by its ID,
// a user text (TXXX) by its description and the genre by name, as 8-bit text (what
// titles show) or as wide text. Frames stored as ISO-8859-1 give their bytes as they
// are in 8-bit form and as Latin-1 characters in wide form; UTF-16 frames come through
// whole in wide form and in the ANSI code page in 8-bit form.
#pragma once

#include <id3.h>

#include <cstddef>

// Longest text read from one frame, in characters: longer texts are cut there.
constexpr size_t TAG_TEXT_CHARS = 8192;

// A tag object holding the file's tags read by ID3Tag_Link, or null when no tag object
// can be made. A file that cannot be read gives an empty tag. Free it with tag_close.
ID3Tag* tag_open(const char* name);

// tag_open for a wide name. A name the ANSI code page holds is read by tag_open; any
// other local file has its leading ID3v2 tag read through the wide file functions.
// Null when no tag object can be made.
ID3Tag* tag_open_wide(const wchar_t* name);

// Frees a tag of tag_open or tag_open_wide; null is ignored.
void tag_close(ID3Tag* tag);

// The text of the first frame with the ID (its text field; the comment text of a COMM
// frame), NUL-terminated and cut to fit out_size characters with the NUL. False (and
// out empty when it has room) when the tag has no such frame or its text is in an
// encoding this reader does not take.
bool tag_frame_text(const ID3Tag* tag, ID3_FrameID id, wchar_t* out, size_t out_size);
bool tag_frame_text(const ID3Tag* tag, ID3_FrameID id, char* out, size_t out_size);

// The text of the first TXXX frame whose description equals the given one, ignoring the
// case of ASCII letters. As tag_frame_text otherwise.
bool tag_user_text(const ID3Tag* tag, const char* description, wchar_t* out, size_t out_size);
bool tag_user_text(const ID3Tag* tag, const char* description, char* out, size_t out_size);

// The content type (TCON) as a genre name: "(17)", "(17)Rock" and "17"-style numbers
// give the genre table's name, any other text stays as it is. As tag_frame_text
// otherwise.
bool tag_genre(const ID3Tag* tag, wchar_t* out, size_t out_size);
bool tag_genre(const ID3Tag* tag, char* out, size_t out_size);
