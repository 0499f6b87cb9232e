#include "plugin/tags/extended_info.h"

#include <ossel/decoder.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "plugin/input/input_stream.h"
#include "plugin/input/stream_tags.h"
#include "plugin/scanner/scanner.h"
#include "plugin/tags/tag_text.h"
#include "plugin/tags/title_tag.h"

namespace {

// Longest tag text given, in characters.
constexpr size_t TAG_TEXT_CHARS = 8192;

// What the "family" key names for this plug-in's files.
const char* const FAMILY_TEXT = "Raw AAC Audio File";
// Bytes read from an ADIF stream for decoder_init to read its program config element.
constexpr int ADIF_HEADER_PROBE_BYTES = 4096;

// Guards the facts: the host's library may ask from several threads.
std::mutex facts_lock;

// What is known of the last file asked about, kept while its size and time stay the
// same: a library asks a dozen keys of each file in a row.
struct FileFacts {
    wchar_t* name;  // process heap; null when nothing is held
    uint64_t size;
    FILETIME written;
    int scanned;  // the scan ran: info holds its figures
    AacFileInfo info;
    Id3v2Tag* tag;
};
FileFacts facts = {};

void forget_facts()
{
    if (facts.name != nullptr) HeapFree(GetProcessHeap(), 0, facts.name);
    title_tag_close(facts.tag);
    facts = FileFacts{};
}

bool is_url(const wchar_t* name)
{
    return std::wcsncmp(name, L"http://", 7) == 0;
}

// The channel count decoder_init reads from an ADIF header's program config element
// (the scanner does not count an ADIF stream's channels); 0 when it cannot.
int adif_channels(InputStream* stream)
{
    if (stream == nullptr) return 0;
    auto* bytes = static_cast<uint8_t*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, ADIF_HEADER_PROBE_BYTES));
    int channels = 0;
    if (bytes != nullptr) {
        const LeadingTags tags = stream_leading_tags(stream, nullptr, 0);
        std::memcpy(bytes, tags.after, tags.after_count);
        int got = int(tags.after_count);
        const int more = stream_read(stream, bytes + got, ADIF_HEADER_PROBE_BYTES - got);
        if (more > 0) got += more;
        OsselDecoderHandle* decoder = ossel_decoder_open();
        uint32_t rate = 0;
        uint8_t count = 0;
        if (decoder != nullptr && got > 0 &&
            ossel_decoder_init(decoder, bytes, size_t(got), &rate, &count) >= 0) {
            channels = count;
        }
        ossel_decoder_close(decoder);
        HeapFree(GetProcessHeap(), 0, bytes);
    }
    stream_close(stream);
    return channels;
}

// Opens the named file as a stream: through the ANSI name when the host gave one.
InputStream* open_stream(const char* ansi, const wchar_t* wide)
{
    const StreamOptions options;
    return ansi != nullptr ? stream_open(ansi, options) : stream_open_wide(wide, options);
}

// Makes facts describe the file (ansi, or wide when ansi is null; wide always names it
// too); false when the file does not exist or cannot be read.
bool load_facts(const char* ansi, const wchar_t* wide)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    const BOOL found = ansi != nullptr ? GetFileAttributesExA(ansi, GetFileExInfoStandard, &data)
                                       : GetFileAttributesExW(wide, GetFileExInfoStandard, &data);
    if (!found || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    const uint64_t size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (facts.name != nullptr && std::wcscmp(facts.name, wide) == 0 && facts.size == size &&
        CompareFileTime(&facts.written, &data.ftLastWriteTime) == 0) {
        return true;
    }
    forget_facts();
    InputStream* stream = open_stream(ansi, wide);
    if (stream == nullptr) return false;
    const size_t chars = std::wcslen(wide) + 1;
    facts.name = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, chars * sizeof(wchar_t)));
    if (facts.name == nullptr) {
        stream_close(stream);
        return false;
    }
    std::memcpy(facts.name, wide, chars * sizeof(wchar_t));
    facts.size = size;
    facts.written = data.ftLastWriteTime;
    facts.scanned = scan_aac_stream(stream, &facts.info, nullptr, nullptr) == 0;
    if (facts.scanned && facts.info.header_type == HEADER_ADIF && facts.info.channels == 0) {
        facts.info.channels = adif_channels(open_stream(ansi, wide));
        // The output's channels: a mono core with SBR plays as two.
        if (facts.info.sbr_present != 0 && facts.info.channels == 1) facts.info.channels = 2;
    }
    // The tag the titles are built from.
    facts.tag = ansi != nullptr ? title_tag_open(ansi) : title_tag_open_wide(wide);
    return true;
}

const char* profile_name(int object_type)
{
    static const char* const names[] = {"Main", "LC", "SSR", "LTP"};
    return object_type >= 0 && object_type < 4 ? names[object_type] : "unknown";
}

const char* header_name(int header_type)
{
    switch (header_type) {
        case HEADER_ADTS:
            return "ADTS";
        case HEADER_ADIF:
            return "ADIF";
        default:
            return "none (raw data blocks)";
    }
}

// The format information: one "name: value" line each, lines ended by CR LF.
void format_information(const AacFileInfo& info, char* out, size_t out_size)
{
    int n = std::snprintf(out, out_size, "Header: %s\r\n", header_name(info.header_type));
    auto more = [&](const char* format, auto... values) {
        if (n < 0 || size_t(n) >= out_size) return;
        const int m = std::snprintf(out + n, out_size - size_t(n), format, values...);
        n = m < 0 ? -1 : n + m;
    };
    if (info.header_type == HEADER_ADTS) more("MPEG version: MPEG-%d\r\n", int(info.mpeg_version));
    const char* he_profile = scanner_he_profile_name(info);
    more("Profile: %s\r\n", he_profile != nullptr ? he_profile : profile_name(info.object_type));
    more("Sample rate: %d Hz\r\n", int(info.sample_rate));
    more("Channels: %d\r\n", int(info.channels));
    more("Bitrate: %d kbit/s\r\n", int(info.bitrate / 1000));
    if (info.length_ms > 0) {
        more("Length: %d s", int(info.length_ms / 1000));
    } else {
        more("Length: unknown");
    }
}

bool same_key(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

// Tag keys and the frame each reads.
struct TagKey {
    const char* key;
    ID3_FrameID frame;
};
const TagKey TAG_KEYS[] = {
    {"title", ID3FID_TITLE},         {"artist", ID3FID_LEADARTIST}, {"album", ID3FID_ALBUM},
    {"comment", ID3FID_COMMENT},     {"track", ID3FID_TRACKNUM},    {"composer", ID3FID_COMPOSER},
    {"publisher", ID3FID_PUBLISHER}, {"albumartist", ID3FID_BAND},  {"disc", ID3FID_PARTINSET},
};
const char* const REPLAYGAIN_KEYS[] = {"replaygain_track_gain", "replaygain_track_peak",
                                       "replaygain_album_gain", "replaygain_album_peak"};

// Scanner keys: the figure, 0 when the scanner cannot tell it.
bool scanner_figure(const char* key, const AacFileInfo& info, long* value)
{
    if (same_key(key, "length")) {
        *value = info.length_ms;
    } else if (same_key(key, "bitrate")) {
        *value = info.bitrate / 1000;
    } else if (same_key(key, "samplerate")) {
        *value = info.sample_rate;
    } else if (same_key(key, "channels")) {
        *value = info.channels;
    } else {
        return false;
    }
    return true;
}

// The tag readers in the two forms: ANSI code page text (two bytes a character at most)
// and UTF-16.
bool frame_text(const Id3v2Tag* tag, ID3_FrameID id, std::string* out)
{
    return frame_text_ansi(tag, id, 2 * TAG_TEXT_CHARS, out);
}

bool frame_text(const Id3v2Tag* tag, ID3_FrameID id, std::wstring* out)
{
    return frame_text_wide(tag, id, TAG_TEXT_CHARS, out);
}

bool user_text(const Id3v2Tag* tag, const char* description, std::string* out)
{
    return user_text_ansi(tag, description, 2 * TAG_TEXT_CHARS, out);
}

bool user_text(const Id3v2Tag* tag, const char* description, std::wstring* out)
{
    return user_text_wide(tag, description, TAG_TEXT_CHARS, out);
}

bool genre_text(const Id3v2Tag* tag, std::string* out)
{
    return genre_text_ansi(tag, 2 * TAG_TEXT_CHARS, out);
}

bool genre_text(const Id3v2Tag* tag, std::wstring* out)
{
    return genre_text_wide(tag, TAG_TEXT_CHARS, out);
}

size_t fit(const std::string& value, size_t out_size)
{
    return fit_ansi(value.data(), value.size(), out_size);
}

size_t fit(const std::wstring& value, size_t out_size)
{
    return fit_wide(value.data(), value.size(), out_size);
}

// An ASCII text as a value of either form.
template <typename Text>
Text from_ascii(const char* text)
{
    Text out;
    for (; *text != '\0'; ++text) out.push_back(typename Text::value_type(*text));
    return out;
}

// Builds the value of key for the file of facts (the facts lock held). Returns 1 with
// the value, or 0.
template <typename Text>
int answer(const char* key, bool have_file, Text* value)
{
    value->clear();
    if (same_key(key, "type")) {
        *value = from_ascii<Text>("0");
        return 1;
    }
    if (same_key(key, "family")) {
        *value = from_ascii<Text>(FAMILY_TEXT);
        return 1;
    }
    if (!have_file) return 0;
    long figure = 0;
    if (scanner_figure(key, facts.info, &figure)) {
        if (!facts.scanned || figure <= 0) return 0;
        char digits[24];
        std::snprintf(digits, sizeof digits, "%ld", figure);
        *value = from_ascii<Text>(digits);
        return 1;
    }
    if (same_key(key, "formatinformation")) {
        if (!facts.scanned) return 0;
        char text[512];
        format_information(facts.info, text, sizeof text);
        *value = from_ascii<Text>(text);
        return 1;
    }
    for (const TagKey& k : TAG_KEYS) {
        if (same_key(key, k.key)) {
            frame_text(facts.tag, k.frame, value);
            return 1;
        }
    }
    if (same_key(key, "year")) {
        // ID3v2.3 keeps the year in TYER, ID3v2.4 the recording time in TDRC.
        if (!frame_text(facts.tag, ID3FID_YEAR, value)) {
            frame_text(facts.tag, ID3FID_RECORDINGTIME, value);
        }
        return 1;
    }
    if (same_key(key, "genre")) {
        genre_text(facts.tag, value);
        return 1;
    }
    for (const char* k : REPLAYGAIN_KEYS) {
        if (same_key(key, k)) return user_text(facts.tag, k, value) ? 1 : 0;
    }
    return 0;
}

// The work of both exports: wide always names the file; ansi too when the host gave an
// ANSI name.
template <typename Text>
int extended_file_info(const char* ansi, const wchar_t* wide, const char* key,
                       typename Text::value_type* out, int outlen)
{
    if (key == nullptr || out == nullptr || outlen < 1) return 0;
    Text value;
    int result = 0;
    {
        const std::lock_guard<std::mutex> hold(facts_lock);
        const bool needs_file = !same_key(key, "type") && !same_key(key, "family");
        const bool named = wide[0] != L'\0' && !is_url(wide);
        const bool have_file = needs_file && named && load_facts(ansi, wide);
        result = answer(key, have_file, &value);
    }
    if (result == 0) return 0;
    const size_t n = fit(value, size_t(outlen));
    std::memcpy(out, value.data(), n * sizeof(typename Text::value_type));
    out[n] = 0;
    return 1;
}

}  // namespace

size_t fit_ansi(const char* value, size_t length, size_t out_size)
{
    if (out_size == 0) return 0;
    size_t n = 0;
    // Walk whole characters while the next one fits with the NUL.
    while (n < length) {
        const size_t step = IsDBCSLeadByte(static_cast<BYTE>(value[n])) && n + 1 < length ? 2 : 1;
        if (n + step > out_size - 1) break;
        n += step;
    }
    return n;
}

size_t fit_wide(const wchar_t* value, size_t length, size_t out_size)
{
    if (out_size == 0) return 0;
    size_t n = length < out_size - 1 ? length : out_size - 1;
    // A high surrogate whose low half was cut off goes too.
    if (n > 0 && n < length && value[n - 1] >= 0xD800 && value[n - 1] <= 0xDBFF) --n;
    return n;
}

extern "C" int __cdecl winampGetExtendedFileInfo(const char* file, const char* key, char* out,
                                                 int outlen)
{
    if (file == nullptr) return 0;
    const int chars = MultiByteToWideChar(CP_ACP, 0, file, -1, nullptr, 0);
    if (chars <= 0) return 0;
    auto wide = std::unique_ptr<wchar_t[]>(new (std::nothrow) wchar_t[size_t(chars)]);
    if (wide == nullptr) return 0;
    MultiByteToWideChar(CP_ACP, 0, file, -1, wide.get(), chars);
    return extended_file_info<std::string>(file, wide.get(), key, out, outlen);
}

extern "C" int __cdecl winampGetExtendedFileInfoW(const wchar_t* file, const char* key,
                                                  wchar_t* out, int outlen)
{
    if (file == nullptr) return 0;
    return extended_file_info<std::wstring>(nullptr, file, key, out, outlen);
}
