// Extended file information for hosts whose media library asks an input plug-in for more
// than the module record offers: the stream's figures from the scanner and the tag's
// texts, by key, without decoding.
#pragma once

#include <cstddef>

// Keys answered (compared without regard to case): "type" ("0", audio), "family",
// "length" (ms), "bitrate" (kbit/s), "samplerate" (Hz), "channels", "formatinformation",
// the tag texts "title", "artist", "album", "year", "genre" (by name), "comment",
// "track", "composer", "publisher", "albumartist", "disc", and the ReplayGain values
// "replaygain_track_gain", "replaygain_track_peak", "replaygain_album_gain",
// "replaygain_album_peak" from TXXX frames.
//
// Both forms write the value NUL-terminated within outlen characters (cut short, never
// inside a character, when it is longer) and return 1; they return 0 for an unknown key,
// a null or empty argument, an outlen below 1, a file that cannot be opened (only
// "type" and "family" need none), a figure the scanner cannot tell (length, bitrate,
// sampling rate or channels of 0) and a ReplayGain key the tag lacks. An "http://" URL
// is not connected to: only "type" and "family" are answered for it. A tag key whose
// frame is missing gives 1 and an empty value.
extern "C" int __cdecl winampGetExtendedFileInfo(const char* file, const char* key, char* out,
                                                 int outlen);

// The wide form: the file is named in UTF-16 (any characters), and the tag's UTF-16
// texts come through whole.
extern "C" int __cdecl winampGetExtendedFileInfoW(const wchar_t* file, const char* key,
                                                  wchar_t* out, int outlen);

// The value's length after cutting it to fit out_size units with its NUL, never between
// the two bytes of an ANSI code page character.
size_t fit_ansi(const char* value, size_t length, size_t out_size);

// The same for UTF-16: never between the two halves of a surrogate pair.
size_t fit_wide(const wchar_t* value, size_t length, size_t out_size);
