/*
 * Writes the host's log line by line and supplies the helpers that turn names, answers and bytes
 * into loggable text. The event functions all pass through write_line, which picks the open file
 * or standard output under one lock; they differ in whether they flush and whether frame events
 * can be switched off. Wide and ANSI texts are converted to UTF-8 first and can then be quoted
 * with log_quote.
 */
#include "call_log.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "host_lock.h"

namespace {

HostLock log_lock;
std::FILE* log_file = nullptr;
bool log_owns_file = false;
bool frame_events = true;

// Bytes of the log file's buffer: large, so per-frame events cost no system call each.
constexpr size_t LOG_BUFFER_BYTES = 1 << 20;

void write_line(std::string_view line, bool flush)
{
    // Held across the text and its line end, so lines from different threads can't mix.
    HostLockGuard lock(log_lock);
    std::FILE* f = log_file != nullptr ? log_file : stdout;
    std::fwrite(line.data(), 1, line.size(), f);
    // Not fputc: Wine's C library flushes the file at every newline fputc writes, a system
    // call per line however large the buffer.
    std::fwrite("\n", 1, 1, f);
    if (flush) std::fflush(f);
}

std::string utf8_from_utf16(const wchar_t* text, int length)
{
    if (length <= 0) return {};
    // The first call only measures and the second fills the string. With an explicit length no
    // terminator is counted: one UTF-16 unit for é gives two bytes.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace

bool log_open(const std::string& path)
{
    HostLockGuard lock(log_lock);
    if (path.empty() || path == "-") {
        log_file = nullptr;
        return true;
    }
    // Binary mode keeps line ends as a single \n on Windows. If the open fails, log_file is null
    // and later events go to standard output.
    log_file = std::fopen(path.c_str(), "wb");
    if (log_file == nullptr) return false;
    log_owns_file = true;
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(log_file, nullptr, _IOFBF, LOG_BUFFER_BYTES);
    return true;
}

void log_close()
{
    HostLockGuard lock(log_lock);
    if (log_owns_file && log_file != nullptr) std::fclose(log_file);
    log_file = nullptr;
    log_owns_file = false;
    std::fflush(stdout);
}

void log_set_frame_events(bool on)
{
    frame_events = on;
}

bool log_frame_events()
{
    return frame_events;
}

void log_event(std::string_view line)
{
    write_line(line, true);
}

void log_frame_event(std::string_view line)
{
    if (frame_events) write_line(line, false);
}

void log_frequent_event(std::string_view line)
{
    write_line(line, false);
}

std::string log_quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and pass through
        // unescaped.
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char buf[8];
                    // Always two digits: byte 0x1b becomes \x1b, which with its terminator takes
                    // five of the eight characters.
                    std::snprintf(buf, sizeof buf, "\\x%02x", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string utf8_from_wide(const wchar_t* text)
{
    if (text == nullptr) return {};
    return utf8_from_utf16(text, static_cast<int>(wcslen(text)));
}

std::string utf8_from_ansi(const char* text)
{
    if (text == nullptr || text[0] == '\0') return {};
    int length = static_cast<int>(strlen(text));
    // Windows converts code pages by way of UTF-16, so the text is widened here and then narrowed
    // to UTF-8.
    int chars = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (chars <= 0) return {};
    std::vector<wchar_t> wide(static_cast<size_t>(chars));
    MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), chars);
    return utf8_from_utf16(wide.data(), chars);
}

std::string hex_bytes(const void* data, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0x3a gives "3a".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
