// Text fields of ID3v2 frames read and written through id3lib, in either of the tag's
// text encodings: ISO-8859-1 fields hold 8-bit text (in the ANSI code page, as older
// Japanese taggers stored Shift-JIS there), UTF-16 fields hold any text.
#pragma once

#include <id3.h>

#include <cstddef>
#include <string>

// The text of a frame's field as 8-bit text in the ANSI code page, at most max_bytes
// bytes (a two-byte character is never cut): ISO-8859-1 fields as stored, UTF-16 fields
// converted (characters the code page lacks become its default character). Returns
// false when the frame has no such field; an empty or unreadable field gives "".
bool read_field_ansi(const ID3Frame* frame, ID3_FieldID field, size_t max_bytes, std::string* out);

// The text of a frame's field as UTF-16, at most max_chars characters: ISO-8859-1 fields
// through the ANSI code page, UTF-16 fields as stored. unicode (may be null) tells which
// encoding the field had. Returns false when the frame has no such field.
bool read_field_wide(const ID3Frame* frame, ID3_FieldID field, size_t max_chars, std::wstring* out,
                     bool* unicode);

// The text of the first frame with the ID in the tag (its text field: the comment text
// of a COMM frame), read as read_field_ansi / read_field_wide read it. False (out
// empty) when the tag is null or has no such frame.
bool frame_text_ansi(const ID3Tag* tag, ID3_FrameID id, size_t max_bytes, std::string* out);
bool frame_text_wide(const ID3Tag* tag, ID3_FrameID id, size_t max_chars, std::wstring* out);

// The text of the first user text (TXXX) frame whose description equals the given one,
// ASCII letters compared without regard to case; as frame_text_ansi / frame_text_wide
// otherwise.
bool user_text_ansi(const ID3Tag* tag, const char* description, size_t max_bytes, std::string* out);
bool user_text_wide(const ID3Tag* tag, const char* description, size_t max_chars,
                    std::wstring* out);

// The content type (TCON) as a genre: the genre table's name when its text stands for a
// genre number (genre_lookup), else the text as it is; as frame_text_ansi /
// frame_text_wide otherwise.
bool genre_text_ansi(const ID3Tag* tag, size_t max_bytes, std::string* out);
bool genre_text_wide(const ID3Tag* tag, size_t max_chars, std::wstring* out);

// True when the ANSI code page holds every character of the text.
bool ansi_can_hold(const std::wstring& text);

// The text in the ANSI code page (characters it lacks become its default character).
std::string ansi_from_wide(const std::wstring& text);

// The 8-bit text in the ANSI code page as UTF-16.
std::wstring wide_from_ansi(const std::string& text);

// Text as UTF-8 <-> UTF-16, for the plug-in's own texts and the tests.
std::wstring wide_from_utf8(const char* text);
std::string utf8_from_wide(const std::wstring& text);

// Sets the frame's text encoding: UTF-16 when unicode is set, else ISO-8859-1; the
// frame's text fields follow it. Call before write_field_text.
void set_frame_encoding(ID3Frame* frame, bool unicode);

// Stores text into the frame's field in the encoding set_frame_encoding gave the frame
// (fields that only take 8-bit text, such as URLs, get the ANSI form). Returns false
// when the frame has no such field.
bool write_field_text(ID3Frame* frame, ID3_FieldID field, const std::wstring& text);
