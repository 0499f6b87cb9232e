#include "plugin/tags/title.h"

#include <id3.h>

#include <cstring>
#include <string>

#include "plugin/input/input_stream.h"
#include "plugin/input/radio/station_title.h"
#include "plugin/module/messages.h"
#include "plugin/playback/playback.h"
#include "plugin/scanner/scanner.h"
#include "plugin/settings/settings.h"
#include "plugin/tags/tag_text.h"
#include "plugin/tags/title_tag.h"

namespace {

bool is_cp932_lead_byte(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

bool ends_with_aac(const char* text, size_t length)
{
    if (length < 4) return false;
    const char* tail = text + length - 4;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return tail[0] == '.' && lower(tail[1]) == 'a' && lower(tail[2]) == 'a' &&
           lower(tail[3]) == 'c';
}

// Appends the name's last path component (at most TITLE_PART_CHARS, a final ".aac"
// cut off) at out; returns the characters appended.
size_t append_file_part(const char* name, char* out)
{
    const char* part = last_path_component(name);
    size_t n = std::strlen(part);
    if (n > TITLE_PART_CHARS) n = TITLE_PART_CHARS;
    std::memcpy(out, part, n);
    if (ends_with_aac(out, n)) n -= 4;
    out[n] = '\0';
    return n;
}

// id3lib frame numbers of the placeholders %0 ... %6: track, artist, title, album, year,
// comment, genre.
constexpr ID3_FrameID PLACEHOLDER_FRAMES[7] = {ID3FID_TRACKNUM,   ID3FID_LEADARTIST, ID3FID_TITLE,
                                               ID3FID_ALBUM,      ID3FID_YEAR,       ID3FID_COMMENT,
                                               ID3FID_CONTENTTYPE};

// The text of the tag frame behind placeholder digit 0 ... 6 as 8-bit text of at most
// TITLE_PART_CHARS bytes, a genre by name; false when the tag has no such frame.
bool tag_text(const Id3v2Tag* tag, int digit, std::string* out)
{
    if (digit == 6) return genre_text_ansi(tag, TITLE_PART_CHARS, out);
    return frame_text_ansi(tag, PLACEHOLDER_FRAMES[digit], TITLE_PART_CHARS, out);
}

}  // namespace

const char* last_path_component(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (is_cp932_lead_byte(static_cast<unsigned char>(*p)) && p[1] != '\0') {
            ++p;
        } else if (*p == '\\') {
            last = p + 1;
        }
    }
    return last;
}

void format_title(const char* name, char* title, const char* format)
{
    // Null when the file has no tag with frames: no placeholder of 0 ... 6 finds a frame.
    Id3v2Tag* tag = title_tag_open(name);
    size_t n = 0;
    bool substituted = false;
    const char* f = format;
    while (*f != '\0' && n < TITLE_STEP_LIMIT) {
        if (*f != '%') {
            title[n++] = *f++;
            continue;
        }
        if (f[1] == '\0') break;
        const char c = f[1];
        f += 2;
        if (c >= '0' && c <= '6') {
            std::string text;
            if (tag_text(tag, c - '0', &text)) {
                std::memcpy(title + n, text.data(), text.size());
                n += text.size();
                substituted = true;
            }
        } else if (c == '7') {
            n += append_file_part(name, title + n);
            substituted = true;
        }
        // "%" with any other character: both are dropped.
    }
    title[n] = '\0';
    title_tag_close(tag);
    if (substituted) return;
    append_file_part(name, title);
}

void __cdecl query_file_info(char* name, char* title, int* length_ms)
{
    // The station being played, asked for by no name or by its URL: its song title (or
    // name) and no length, without a second connection to it.
    const bool playing_asked =
        name == nullptr || name[0] == '\0' || std::strcmp(name, playback_file_name()) == 0;
    if (playing_asked && station_title_copy(nullptr, 0)) {
        if (length_ms != nullptr) *length_ms = -1;
        if (title != nullptr) station_title_copy(title, STATION_TEXT_BYTES);
        return;
    }
    if (name != nullptr && name[0] != '\0') {
        if (std::strncmp(name, "http://", 7) == 0) {
            // A URL is not connected to on the host's thread: a server may take long to
            // answer, or never. The playing one has its playback's length, any other an
            // unknown one (-1); its title is made from the URL.
            if (length_ms != nullptr) {
                *length_ms =
                    std::strcmp(name, playback_file_name()) == 0 ? playback_length_ms() : -1;
            }
            if (title != nullptr) format_title(name, title, settings.title_format);
            return;
        }
        if (length_ms != nullptr) {
            AacFileInfo info;
            StreamFailure failure;
            *length_ms = scan_aac_file(name, &info, nullptr, nullptr, stream_options(settings),
                                       &failure) == 0
                             ? info.length_ms
                             : 0;
            show_stream_failure(failure);
        }
        if (title != nullptr) format_title(name, title, settings.title_format);
        return;
    }
    if (length_ms != nullptr) *length_ms = playback_length_ms();
    if (title != nullptr) format_title(playback_file_name(), title, settings.title_format);
}
