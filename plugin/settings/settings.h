// The plug-in's seven settings, kept in the section "Tellmar AAC Player" of the host
// application's INI file and read and written through the private-profile functions.
#pragma once

#include <atomic>
#include <cstddef>

#include "plugin/input/stream_options.h"

// Longest title format, in characters; the field holds that many characters of two
// bytes (code page 932) and the NUL.
constexpr int TITLE_FORMAT_CHARS = 49;
constexpr int TITLE_FORMAT_BYTES = 2 * TITLE_FORMAT_CHARS;

struct Settings {
    std::atomic<int> vbr_display;  // nonzero: show the running average bitrate; read by
                                   // the playback thread while the dialog may write it
    int priority_index;            // index into the thread priority table
    char title_format[TITLE_FORMAT_BYTES + 1];
    int memmap_file;       // nonzero: playback reads the whole input into memory first
    int local_buffer_kb;   // read buffer of a local-file stream, KB
    int stream_buffer_kb;  // read buffer of an HTTP stream, KB
    int resolution_index;  // 0 = 16, 1 = 24, 2 = 32 bits per sample
};

extern Settings settings;

// Cuts the NUL-terminated ANSI code page text to TITLE_FORMAT_CHARS characters.
void cut_title_format(char* format);

// Works out the INI path from the host executable's path and loads every setting;
// missing keys or file give the defaults. Called once by initialise.
void settings_load();

// Writes the seven settings to the INI path worked out by settings_load.
void settings_save();

// Loads every setting from the given INI file (the work of settings_load after the
// path is known); also makes it the file settings_save writes.
void settings_load_from(const char* ini_path);

// The INI file of a host executable: everything after the path's last "." replaced by
// "ini" ("ini" alone when the path has no "."). Returns false when out is too small.
bool ini_path_for(const char* executable_path, char* out, size_t out_size);

// The INI path settings_save writes (empty before a load).
const char* settings_ini_path();

// Largest buffer size a setting gives, in KB: the dialog's edits take four digits.
constexpr int BUFFER_KB_LIMIT = 9999;

// A buffer size setting as it is used: a value below 1 KB (an emptied edit saves 0, an
// INI value that is no number reads as 0) gives default_kb, one above BUFFER_KB_LIMIT
// gives the limit. The record keeps what was read or typed.
int working_buffer_kb(int kb, int default_kb);

// The stream options the settings ask for: their buffer sizes made working values, no
// cancel event.
StreamOptions stream_options(const Settings& s);

// Bits per sample of a resolution index (16, 24 or 32; 16 for anything else).
int bits_for_resolution(int resolution_index);

// Resolution index of a bit count as the INI file holds it: bits / 8 - 2, and 0 when
// that is outside 0 ... 2.
int resolution_for_bits(int bits);

// Thread priority of a priority index; THREAD_PRIORITY_NORMAL outside 0 ... 5.
int thread_priority_for(int priority_index);

// The dialog label of a priority index (UTF-8); "" outside 0 ... 5.
const char* priority_label(int priority_index);
