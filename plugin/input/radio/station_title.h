// The title of the station being played: its song title (StreamTitle) or, until one
// arrives, its name (icy-name), converted to the ANSI code page. Set by playback (host
// and playback threads), read by the title query on the host's thread.
#pragma once

#include <cstddef>

#include "plugin/input/input_stream.h"

// The host's title-update request: posted to its main window as WM_USER with wParam 0
// and this lParam, it makes the host read the playing title again.
constexpr int TITLE_UPDATE_REQUEST = 243;

// Station text (UTF-8, or Latin-1 when it is not valid UTF-8) in the ANSI code page,
// at most out_size - 1 bytes (a two-byte character is never cut), NUL-terminated.
void ansi_from_station_text(const char* text, char* out, size_t out_size);

// Takes the stream's current title (its StreamTitle, else its icy-name) as the playing
// station's title; the stream must be a station's.
void station_title_set(const InputStream* stream);

// Forgets the station: the playback is no station's now.
void station_title_clear();

// Copies the playing station's title into out (out_size bytes with its NUL) and returns
// true; false, out untouched, when no station is playing.
bool station_title_copy(char* out, size_t out_size);
