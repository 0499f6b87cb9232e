// The host's log of what the plug-in called: one line per event, fields separated by
// spaces, texts quoted and escaped, so tests can read it line by line. Safe to use from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

// Sends the log to the file at path, or to standard output when path is empty or "-".
// Returns false when the file cannot be created.
bool log_open(const std::string& path);

// Flushes and closes the log file (standard output is only flushed).
void log_close();

// Chooses whether the per-frame events (writes, visualisation, DSP) are logged.
void log_set_frame_events(bool on);

// True when the per-frame events are logged.
bool log_frame_events();

// Writes one event line (given without its line end) and flushes it to the file.
void log_event(std::string_view line);

// Writes one per-frame event line without flushing; dropped when frame events are off.
void log_frame_event(std::string_view line);

// Writes one event line that comes often during a playback (the stream information the
// plug-in shows every few dozen frames) without flushing: it reaches the file with the
// next flushed event or at the log's close.
void log_frequent_event(std::string_view line);

// Returns text (UTF-8) in double quotes, with backslash, double quote and control bytes
// escaped as \\, \", \n, \r, \t or \xHH.
std::string log_quote(std::string_view text);

// Converts a NUL-terminated UTF-16 text to UTF-8; null gives an empty text.
std::string utf8_from_wide(const wchar_t* text);

// Converts a NUL-terminated text in the ANSI code page to UTF-8; null gives an empty text.
std::string utf8_from_ansi(const char* text);

// Lower-case hexadecimal digits of the bytes.
std::string hex_bytes(const void* data, size_t count);

// Joins texts and integers (written in decimal) into one text.
template <typename... Parts>
std::string cat(const Parts&... parts)
{
    std::string out;
    auto put = [&out](const auto& part) {
        using T = std::decay_t<decltype(part)>;
        if constexpr (std::is_integral_v<T>) {
            out += std::to_string(part);
        } else {
            out += std::string_view(part);
        }
    };
    (put(parts), ...);
    return out;
}
