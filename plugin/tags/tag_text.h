// The texts of a tag's frames as the titles, the extended information and the file
// information dialog show them, 8-bit (ANSI code page) and UTF-16, and the code page
// conversions they use. ISO-8859-1 frames hold Latin-1 text, or code page 932 text where
// older Japanese taggers stored it; the other encodings hold any text.
#pragma once

#include <id3.h>

#include <cstddef>
#include <string>

#include "plugin/tags/id3v2_frames.h"

// A text of a frame as UTF-16: 8-bit text as code page 932 when it reads so
// (tag_text_is_shift_jis), else as Latin-1; other encodings as stored. At most
// max_chars code units.
std::wstring wide_from_tag_text(const Id3v2Text& text, size_t max_chars);

// A text of a frame as 8-bit text in the ANSI code page, at most max_bytes bytes (a
// two-byte character is never cut): 8-bit text that reads as code page 932 as stored
// (as older Japanese taggers stored it), everything else converted from its characters
// (characters the code page lacks become its best fit or default character).
std::string ansi_from_tag_text(const Id3v2Text& text, size_t max_bytes);

// True when the 8-bit text of an ISO-8859-1 frame is code page 932 text: it reads so
// (id3v2_looks_like_shift_jis) and the code page maps every one of its characters.
bool tag_text_is_shift_jis(const std::string& bytes);

// The first frame of the tag that stands for the id3lib frame (by the tag version's
// frame IDs: a version 2.4 tag's TDRC for the year, TDOR for the original year;
// ID3FID_RECORDINGTIME is TDRC in any version), or null.
const Id3v2Frame* find_tag_frame(const Id3v2Tag* tag, ID3_FrameID id);

// The text of the first frame with the ID in the tag (its text: the comment text of a
// COMM frame), as ansi_from_tag_text / wide_from_tag_text give it. False (out
// empty) when the tag is null or has no such frame.
bool frame_text_ansi(const Id3v2Tag* tag, ID3_FrameID id, size_t max_bytes, std::string* out);
bool frame_text_wide(const Id3v2Tag* tag, ID3_FrameID id, size_t max_chars, std::wstring* out);

// The text of the first user text (TXXX) frame whose description equals the given one,
// ASCII letters compared without regard to case; as frame_text_ansi / frame_text_wide
// otherwise.
bool user_text_ansi(const Id3v2Tag* tag, const char* description, size_t max_bytes,
                    std::string* out);
bool user_text_wide(const Id3v2Tag* tag, const char* description, size_t max_chars,
                    std::wstring* out);

// The content type (TCON) as a genre: the genre table's name when its text stands for a
// genre number (genre_lookup), else the text as it is; as frame_text_ansi /
// frame_text_wide otherwise.
bool genre_text_ansi(const Id3v2Tag* tag, size_t max_bytes, std::string* out);
bool genre_text_wide(const Id3v2Tag* tag, size_t max_chars, std::wstring* out);

// True when the ANSI code page holds every character of the text.
bool ansi_can_hold(const std::wstring& text);

// The text in the ANSI code page (characters it lacks become its default character).
std::string ansi_from_wide(const std::wstring& text);

// The 8-bit text in the ANSI code page as UTF-16.
std::wstring wide_from_ansi(const std::string& text);

// Text as UTF-8 <-> UTF-16, for the plug-in's own texts and the tests.
std::wstring wide_from_utf8(const char* text);
std::string utf8_from_wide(const std::wstring& text);

// True when every character of the text is in Latin-1 (U+0000 ... U+00FF).
bool is_latin1(const std::wstring& text);
