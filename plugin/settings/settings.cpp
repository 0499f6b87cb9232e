/*
 * Keeps one process-wide settings record, moves it to and from an INI file as text, and converts
 * stored values into those the player uses. A load sets ini_path, which every later read and write
 * goes through, so a load must come before a save. Priority and buffer sizes stay in the record as
 * read and are brought into range only when used, whereas resolution and title format are
 * normalised during the load.
 */
#include "plugin/settings/settings.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The numeric defaults are repeated as text in settings_load_from, so a change must be made in
// both places. The title format has its default only here.
Settings settings = {{1}, 4, "%1 - %2", 0, 128, 64, 0};

namespace {

constexpr const char* SECTION = "Tellmar AAC Player";
// Numeric values are read as at most nine characters (plus the NUL).
constexpr DWORD NUMBER_TEXT_SIZE = 10;
// GetModuleFileNameA is asked for at most this many characters.
constexpr DWORD EXECUTABLE_PATH_SIZE = 260;

// The four extra bytes hold "ini" and its NUL even after a 260-character path that ends in a dot.
char ini_path[EXECUTABLE_PATH_SIZE + 4] = "";

struct PriorityEntry {
    const char* label;
    int priority;
};

// The position in this table is the number saved in the INI file, so reordering entries changes
// what existing files mean. Both lookups below check against the fixed range 0 to 5 and must
// follow a change in size.
constexpr PriorityEntry PRIORITIES[6] = {
    {"", THREAD_PRIORITY_NORMAL},
    {"低", THREAD_PRIORITY_LOWEST},
    {"やや低", THREAD_PRIORITY_BELOW_NORMAL},
    {"通常", THREAD_PRIORITY_NORMAL},
    {"高", THREAD_PRIORITY_ABOVE_NORMAL},
    {"最高 (デフォルト)", THREAD_PRIORITY_HIGHEST},
};

// The default applies when the key is missing; text that does not start with a number reads as 0.
// Longer values are cut to nine characters, which always fit an int.
int read_number(const char* key, const char* default_text)
{
    char text[NUMBER_TEXT_SIZE] = "";
    GetPrivateProfileStringA(SECTION, key, default_text, text, NUMBER_TEXT_SIZE, ini_path);
    return std::atoi(text);
}

void write_number(const char* key, int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    WritePrivateProfileStringA(SECTION, key, text, ini_path);
}

}  // namespace

bool ini_path_for(const char* executable_path, char* out, size_t out_size)
{
    const char* dot = std::strrchr(executable_path, '.');
    const size_t keep = dot != nullptr ? size_t(dot - executable_path) + 1 : 0;
    // The 4 counts the NUL: "player.exe" keeps 7 bytes and needs 11. Nothing is written to out on
    // failure.
    if (keep + 4 > out_size) return false;
    std::memcpy(out, executable_path, keep);
    std::memcpy(out + keep, "ini", 4);
    return true;
}

const char* settings_ini_path()
{
    return ini_path;
}

int bits_for_resolution(int resolution_index)
{
    return resolution_index == 1 ? 24 : resolution_index == 2 ? 32 : 16;
}

int resolution_for_bits(int bits)
{
    // Integer division lets in-between counts round down: 24 gives 1, 20 gives 0, and 8 gives -1,
    // which becomes 0.
    const int index = bits / 8 - 2;
    return index < 0 || index > 2 ? 0 : index;
}

int thread_priority_for(int priority_index)
{
    if (priority_index < 0 || priority_index > 5) return THREAD_PRIORITY_NORMAL;
    return PRIORITIES[priority_index].priority;
}

const char* priority_label(int priority_index)
{
    if (priority_index < 0 || priority_index > 5) return "";
    return PRIORITIES[priority_index].label;
}

int working_buffer_kb(int kb, int default_kb)
{
    if (kb < 1) return default_kb;
    return kb > BUFFER_KB_LIMIT ? BUFFER_KB_LIMIT : kb;
}

StreamOptions stream_options(const Settings& s)
{
    StreamOptions options;
    options.local_buffer_kb = working_buffer_kb(s.local_buffer_kb, DEFAULT_LOCAL_BUFFER_KB);
    options.http_buffer_kb = working_buffer_kb(s.stream_buffer_kb, DEFAULT_HTTP_BUFFER_KB);
    return options;
}

void cut_title_format(char* format)
{
    size_t chars = 0, i = 0;
    while (format[i] != '\0' && chars < size_t(TITLE_FORMAT_CHARS)) {
        // A lead byte directly before the NUL counts as one byte, so i cannot step past the
        // terminator.
        i += IsDBCSLeadByte(static_cast<BYTE>(format[i])) && format[i + 1] != '\0' ? 2 : 1;
        ++chars;
    }
    // i stands on a character boundary, so no double-byte character is split. 49 such characters
    // end at index 98, the last byte of the title field.
    format[i] = '\0';
}

void settings_load()
{
    char executable[EXECUTABLE_PATH_SIZE + 1] = "";
    const DWORD n = GetModuleFileNameA(nullptr, executable, EXECUTABLE_PATH_SIZE);
    // The array is one byte larger than the size asked for, so a path that fills it can still be
    // terminated. A failed call returns 0, which leaves an empty name and the path "ini".
    executable[n < EXECUTABLE_PATH_SIZE ? n : EXECUTABLE_PATH_SIZE] = '\0';
    char path[sizeof ini_path];
    if (!ini_path_for(executable, path, sizeof path)) std::strcpy(path, "ini");
    settings_load_from(path);
}

void settings_load_from(const char* path)
{
    // This must come first, since the reads below take their file from ini_path.
    std::snprintf(ini_path, sizeof ini_path, "%s", path);
    settings.vbr_display = read_number("variable_bitrate_display", "1");
    settings.priority_index = read_number("priority", "4");
    char format[TITLE_FORMAT_BYTES + 1];
    std::memcpy(format, settings.title_format, sizeof format);
    format[TITLE_FORMAT_BYTES] = '\0';
    // The current format is the default; it is copied first since the call writes into
    // the same field.
    GetPrivateProfileStringA(SECTION, "m_format_string", format, settings.title_format,
                             sizeof settings.title_format, ini_path);
    // The read above limits bytes only and would let 98 single-byte characters through.
    cut_title_format(settings.title_format);
    settings.memmap_file = read_number("memmap_file", "0");
    settings.local_buffer_kb = read_number("local_buffer_size", "128");
    settings.stream_buffer_kb = read_number("stream_buffer_size", "64");
    // An unsupported bit count becomes index 0 here, so the next save writes 16 in its place.
    settings.resolution_index = resolution_for_bits(read_number("output_resolution", "16"));
}

void settings_save()
{
    write_number("variable_bitrate_display", settings.vbr_display);
    write_number("priority", settings.priority_index);
    WritePrivateProfileStringA(SECTION, "m_format_string", settings.title_format, ini_path);
    write_number("memmap_file", settings.memmap_file);
    write_number("local_buffer_size", settings.local_buffer_kb);
    write_number("stream_buffer_size", settings.stream_buffer_kb);
    // Inverse of resolution_for_bits: the file holds bits, not the index, so index 2 is written as
    // 32.
    write_number("output_resolution", settings.resolution_index * 8 + 16);
}
