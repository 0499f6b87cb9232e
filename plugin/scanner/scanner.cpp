#include "plugin/scanner/scanner.h"

#include <ossel/decoder.h>
#include <windows.h>

#include <cstring>

#include "plugin/input/input_stream.h"
#include "plugin/input/stream_tags.h"

namespace {

// Bytes held ahead of the frame walk to decide the ADTS header layout: the longest
// frame aac_frame_length can give (8191 bytes) and the next header after it.
constexpr size_t PROBE_BYTES = 8192 + 16;

// The stream with a look-ahead of bytes already taken from it, delivered first.
struct ScanSource {
    InputStream* stream;
    uint8_t ahead[PROBE_BYTES];
    size_t ahead_length;
    size_t ahead_pos;
};

uint32_t source_position(const ScanSource& s)
{
    return uint32_t(stream_position(s.stream)) - uint32_t(s.ahead_length - s.ahead_pos);
}

// Tops the look-ahead up to PROBE_BYTES from the stream; returns the bytes it holds.
size_t source_fill(ScanSource* s)
{
    const size_t left = s->ahead_length - s->ahead_pos;
    std::memmove(s->ahead, s->ahead + s->ahead_pos, left);
    s->ahead_pos = 0;
    s->ahead_length = left;
    if (left < PROBE_BYTES) {
        const int got = stream_read(s->stream, s->ahead + left, int(PROBE_BYTES - left));
        if (got > 0) s->ahead_length += size_t(got);
    }
    return s->ahead_length;
}

// Reads up to n bytes; returns the count read.
uint32_t source_read(ScanSource* s, uint8_t* destination, uint32_t n)
{
    uint32_t done = 0;
    const size_t left = s->ahead_length - s->ahead_pos;
    if (left > 0) {
        done = left < n ? uint32_t(left) : n;
        std::memcpy(destination, s->ahead + s->ahead_pos, done);
        s->ahead_pos += done;
    }
    if (done < n) {
        const int got = stream_read(s->stream, destination + done, int(n - done));
        if (got > 0) done += uint32_t(got);
    }
    return done;
}

uint32_t source_skip(ScanSource* s, uint32_t n)
{
    uint32_t done = 0;
    const size_t left = s->ahead_length - s->ahead_pos;
    if (left > 0) {
        done = left < n ? uint32_t(left) : n;
        s->ahead_pos += done;
    }
    if (done < n) done += stream_skip(s->stream, n - done);
    return done;
}

struct SeekTableBuilder {
    uint32_t* entries = nullptr;
    int count = 0;
    int capacity = 0;
};

void append_seek_point(SeekTableBuilder* t, uint32_t offset)
{
    if (t->count == t->capacity) {
        const int grown = t->capacity == 0 ? 64 : t->capacity * 2;
        const SIZE_T bytes = SIZE_T(grown) * sizeof(uint32_t);
        void* p = t->entries == nullptr ? HeapAlloc(GetProcessHeap(), 0, bytes)
                                        : HeapReAlloc(GetProcessHeap(), 0, t->entries, bytes);
        if (p == nullptr) return;  // the table keeps the entries it has
        t->entries = static_cast<uint32_t*>(p);
        t->capacity = grown;
    }
    t->entries[t->count++] = offset;
}

void scan_adif_header(ScanSource* s, AacFileInfo* info)
{
    info->header_type = HEADER_ADIF;
    uint8_t h[SCAN_ADIF_HEADER_BYTES] = {};
    const uint32_t n = source_read(s, h, SCAN_ADIF_HEADER_BYTES);
    if (n == 0) return;
    scanner_read_adif_header(h, n, info);
}

void scan_adts_frames(ScanSource* s, AacFileInfo* info, uint32_t** seek_table, int* seek_count)
{
    info->header_type = HEADER_ADTS;
    const bool is_http = s->stream->is_http != 0;
    const bool want_table = !is_http && seek_table != nullptr && seek_count != nullptr;
    // The same per-stream decision on the MPEG-4 header layout as the decoder makes.
    const size_t probe = source_fill(s);
    const uint8_t layout = ossel_adts_detect_layout(s->ahead, probe);

    SeekTableBuilder table;
    uint32_t frames = 0;
    uint64_t total = 0;
    int phase = 0;
    bool mpeg2 = false;
    uint32_t index = 0;
    for (;;) {
        if (is_http && frames >= uint32_t(HTTP_SCAN_FRAME_LIMIT)) break;
        const uint32_t start = source_position(*s);
        uint8_t h[SCAN_ADTS_HEADER_BYTES];
        if (source_read(s, h, SCAN_ADTS_HEADER_BYTES) != SCAN_ADTS_HEADER_BYTES) break;
        if (!scanner_adts_sync(h)) break;
        // The first frame's ID bit decides the header layout of every frame.
        if (frames == 0) mpeg2 = (h[1] & 0x08) != 0;
        const uint32_t length =
            scanner_adts_frame_length(h, mpeg2, layout == OsselAdtsLayout::EMPHASIS);
        // A frame cannot be shorter than its header: the walk ends at such a one.
        if (length < SCAN_ADTS_HEADER_BYTES) break;
        if (frames == 0) index = scanner_read_first_adts_header(h, info);
        total += length;
        if (want_table) {
            if (phase == SEEK_POINT_INTERVAL) phase = 0;
            if (phase == 0) append_seek_point(&table, start);
        }
        source_skip(s, length - SCAN_ADTS_HEADER_BYTES);
        ++frames;
        ++phase;
    }
    if (want_table) {
        *seek_table = table.entries;
        *seek_count = table.count;
    }
    if (frames == 0) return;  // no complete header: nothing more is known
    info->sample_rate = scanner_rate_of_index(index);
    info->bitrate = scanner_bitrate(info->sample_rate, uint32_t(total / frames));
    if (!is_http) {
        info->length_ms = scanner_length_ms(frames, info->sample_rate);
    } else {
        const uint32_t content_length = stream_length(s->stream);
        info->length_ms =
            content_length != 0 ? scanner_http_length_ms(content_length, info->bitrate) : 0;
    }
}

}  // namespace

void seek_table_free(uint32_t** seek_table, int* seek_count)
{
    if (seek_table != nullptr && *seek_table != nullptr) {
        HeapFree(GetProcessHeap(), 0, *seek_table);
        *seek_table = nullptr;
    }
    if (seek_count != nullptr) *seek_count = 0;
}

int scan_aac_file(const char* name, AacFileInfo* info, uint32_t** seek_table, int* seek_count)
{
    std::memset(info, 0, sizeof *info);
    if (seek_table != nullptr) *seek_table = nullptr;
    if (seek_count != nullptr) *seek_count = 0;
    InputStream* stream = stream_open(name);
    if (stream == nullptr) return -1;
    return scan_aac_stream(stream, info, seek_table, seek_count);
}

int scan_aac_stream(InputStream* stream, AacFileInfo* info, uint32_t** seek_table, int* seek_count)
{
    std::memset(info, 0, sizeof *info);
    if (seek_table != nullptr) *seek_table = nullptr;
    if (seek_count != nullptr) *seek_count = 0;
    auto* s = static_cast<ScanSource*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ScanSource)));
    if (s == nullptr) {
        stream_close(stream);
        return -1;
    }
    s->stream = stream;
    s->ahead_pos = 0;
    s->ahead_length = 0;
    // Skip the leading tags; the bytes read past them are the first of the look-ahead.
    const LeadingTags tags = stream_leading_tags(stream, nullptr, 0);
    if (tags.truncated) {
        HeapFree(GetProcessHeap(), 0, s);
        stream_close(stream);
        return -1;
    }
    std::memcpy(s->ahead, tags.after, tags.after_count);
    s->ahead_length = tags.after_count;
    const size_t n = source_fill(s);
    const uint8_t* p = s->ahead;
    if (n >= 2 && p[0] == 'A' && p[1] == 'D') {
        if (n >= 4 && p[2] == 'I' && p[3] == 'F') {
            s->ahead_pos = 4;
            scan_adif_header(s, info);
        }
        // "AD" without "IF": header_type HEADER_RAW, every other field 0.
    } else if (n >= 2 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
        scan_adts_frames(s, info, seek_table, seek_count);
    } else {
        info->mpeg_version = 2;
        info->channels = 2;
        info->sample_rate = 44100;
        info->bitrate = 128000;
        info->object_type = 1;
        info->header_type = HEADER_RAW;
        info->length_ms = 0;
    }
    HeapFree(GetProcessHeap(), 0, s);
    stream_close(stream);
    return 0;
}
