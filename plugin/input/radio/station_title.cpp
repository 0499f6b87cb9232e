#include "plugin/input/radio/station_title.h"

#include <windows.h>

#include <cstring>
#include <mutex>

namespace {

// Guards the title: the playback thread sets it while the host's thread reads it.
std::mutex title_lock;
bool playing_station = false;
char title[STATION_TEXT_BYTES];

// Whether the byte starts a two-byte character of the ANSI code page.
bool lead_byte(unsigned char c)
{
    return IsDBCSLeadByte(c) != 0;
}

}  // namespace

void ansi_from_station_text(const char* text, char* out, size_t out_size)
{
    if (out_size == 0) return;
    out[0] = '\0';
    const int n = int(std::strlen(text));
    if (n == 0) return;
    wchar_t wide[STATION_TEXT_BYTES];
    int w =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, n, wide, STATION_TEXT_BYTES - 1);
    if (w <= 0) {
        // Not UTF-8: Latin-1, whose bytes are the first 256 code points.
        w = 0;
        for (int i = 0; i < n && w < int(STATION_TEXT_BYTES) - 1; ++i) {
            wide[w++] = wchar_t(static_cast<unsigned char>(text[i]));
        }
    }
    char ansi[4 * STATION_TEXT_BYTES];
    const int a = WideCharToMultiByte(CP_ACP, 0, wide, w, ansi, sizeof ansi, nullptr, nullptr);
    size_t length = a > 0 ? size_t(a) : 0;
    // Cut to out_size - 1 bytes on a character boundary.
    size_t keep = 0;
    while (keep < length) {
        const size_t step = lead_byte(static_cast<unsigned char>(ansi[keep])) ? 2 : 1;
        if (keep + step > length || keep + step > out_size - 1) break;
        keep += step;
    }
    std::memcpy(out, ansi, keep);
    out[keep] = '\0';
}

void station_title_set(const InputStream* stream)
{
    char converted[STATION_TEXT_BYTES];
    const char* text = stream->stream_title[0] != '\0' ? stream->stream_title : stream->icy_name;
    ansi_from_station_text(text, converted, sizeof converted);
    const std::lock_guard<std::mutex> hold(title_lock);
    std::memcpy(title, converted, sizeof title);
    playing_station = true;
}

void station_title_clear()
{
    const std::lock_guard<std::mutex> hold(title_lock);
    playing_station = false;
    title[0] = '\0';
}

bool station_title_copy(char* out, size_t out_size)
{
    const std::lock_guard<std::mutex> hold(title_lock);
    if (!playing_station) return false;
    if (out_size == 0) return true;
    size_t n = std::strlen(title);
    if (n > out_size - 1) n = out_size - 1;
    std::memcpy(out, title, n);
    out[n] = '\0';
    return true;
}
