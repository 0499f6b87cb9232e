#include "plugin/scanner/scanner.h"

#include <ossel/decoder.h>
#include <windows.h>

#include <cstring>

#include "plugin/input/input_stream.h"
#include "plugin/input/stream_tags.h"

namespace {

// Bytes held ahead of the frame walk to decide the ADTS header layout: the longest frame
// aac_frame_length can give (8191 bytes) and the next header after it.
constexpr size_t PROBE_BYTES = FRAME_READER_REACH;
// The scan's window: the reach twice, or the search for a first frame behind junk.
constexpr uint32_t SCAN_WINDOW_BYTES = STREAM_START_BYTES + FRAME_READER_REACH;
// The window of a local file's walk: each read takes 256 KB straight from the file, and
// the unread bytes move to the front once per read. The read's copy then stays in the
// processor's cache where the walk reads its headers: 128 to 512 KB measured alike, 1 MB
// windows slower by a few percent of the scan, 4 MB by a third.
constexpr uint32_t LOCAL_WALK_WINDOW_BYTES = 256u << 10;

struct SeekTableBuilder {
    SeekPoint* entries = nullptr;
    int count = 0;
    int capacity = 0;
};

void append_seek_point(SeekTableBuilder* t, SeekPoint point)
{
    if (t->count == t->capacity) {
        const int grown = t->capacity == 0 ? 64 : t->capacity * 2;
        const SIZE_T bytes = SIZE_T(grown) * sizeof(SeekPoint);
        void* p = t->entries == nullptr ? HeapAlloc(GetProcessHeap(), 0, bytes)
                                        : HeapReAlloc(GetProcessHeap(), 0, t->entries, bytes);
        if (p == nullptr) return;  // the table keeps the entries it has
        t->entries = static_cast<SeekPoint*>(p);
        t->capacity = grown;
    }
    t->entries[t->count++] = point;
}

// Decodes the first frame (n bytes held from it) to see what no header tells: whether the
// stream carries SBR, and PS with it. One frame through a fresh handle: the scan stays cheap.
void probe_first_frame(const uint8_t* frame, size_t n, AacFileInfo* info)
{
    const SbrProbe probe = scanner_probe_sbr(frame, n);
    info->sbr_present = probe.sbr_present ? 1 : 0;
    info->ps_present = probe.ps_present ? 1 : 0;
}

// The window stands at "ADIF": the header's fields, and the first frame's SBR (the rate
// is then the output's; the channels, which the scanner does not count in ADIF, stay 0).
void scan_adif_header(FrameWindow* w, AacFileInfo* info)
{
    info->header_type = HEADER_ADIF;
    probe_first_frame(frame_window_next(*w), frame_window_valid(*w), info);
    frame_window_advance(w, 4);
    const uint32_t n = frame_window_valid(*w);
    if (n == 0) return;
    scanner_read_adif_header(frame_window_next(*w),
                             n < SCAN_ADIF_HEADER_BYTES ? n : SCAN_ADIF_HEADER_BYTES, info);
    scanner_apply_sbr(info);
}

// The walk's running state: the frames and bytes taken, the first header's sampling
// frequency index, and the seek table with what its next entry needs.
struct FrameTotals {
    AdtsWalk walk;
    uint64_t total = 0;
    uint32_t index = 0;
    bool want_table = false;
    int phase = 0;         // frames since the last seek table entry
    uint32_t preroll = 0;  // start of the frame SEEK_PREROLL_FRAMES before the next entry
    SeekTableBuilder table;
};

static_assert(SEEK_PREROLL_FRAMES > 0 && SEEK_PREROLL_FRAMES < SEEK_POINT_INTERVAL,
              "the pre-roll frame of an entry lies after the entry before it");

// Takes the frame whose header is at p (n bytes held from it) at input offset start,
// reading its header once: its length, 0 when the walk ends there. Only the first
// header's fields are kept; the seek table keeps the start of every
// SEEK_POINT_INTERVAL-th frame and of the one its pre-roll starts from.
uint32_t take_frame(FrameTotals* t, const uint8_t* p, size_t n, uint32_t start, AacFileInfo* info)
{
    const bool first = t->walk.frames == 0;
    OsselAdtsHeader h{};
    const uint32_t length = adts_walk_take(&t->walk, p, n, first ? &h : nullptr);
    // A frame cannot be shorter than its header: the walk ends at such a one.
    if (length == 0) return 0;
    if (first) t->index = scanner_read_first_adts_header(h, info);
    t->total += length;
    if (t->want_table) {
        // Entry k is frame k x SEEK_POINT_INTERVAL; it decodes from the frame
        // SEEK_PREROLL_FRAMES before it (entry 0 from itself).
        if (t->phase == 0)
            append_seek_point(&t->table, SeekPoint{start, first ? start : t->preroll});
        if (t->phase == SEEK_POINT_INTERVAL - SEEK_PREROLL_FRAMES) t->preroll = start;
    }
    if (++t->phase == SEEK_POINT_INTERVAL) t->phase = 0;
    return length;
}

// The walk over the window from its next frame on (an HTTP stream: at most
// HTTP_SCAN_FRAME_LIMIT frames).
void walk_window(FrameWindow* w, bool is_http, FrameTotals* t, AacFileInfo* info)
{
    for (;;) {
        if (is_http && t->walk.frames >= uint32_t(HTTP_SCAN_FRAME_LIMIT)) break;
        frame_window_top_up(w);
        const auto start = uint32_t(frame_window_offset(*w));
        const uint32_t length =
            take_frame(t, frame_window_next(*w), frame_window_valid(*w), start, info);
        if (length == 0) break;
        frame_window_advance(w, length);
    }
}

// A local file's walk from the scan window's next frame on, through a window of its own
// that the file is read into straight (the bytes are copied once, by the file read, not
// again out of the stream's buffer), going on from the bytes the scan window holds; through the
// scan window itself, reading straight too, when there is no memory for it.
void walk_local_file(InputStream* stream, FrameWindow* scan_window, FrameTotals* t,
                     AacFileInfo* info)
{
    auto* big = static_cast<uint8_t*>(
        HeapAlloc(GetProcessHeap(), 0, LOCAL_WALK_WINDOW_BYTES + FRAME_WINDOW_PADDING));
    if (big == nullptr) {
        scan_window->source = stream_window_source(stream);
        walk_window(scan_window, false, t, info);
        return;
    }
    FrameWindow w;
    frame_window_init(&w, stream_window_source(stream), big, LOCAL_WALK_WINDOW_BYTES,
                      FRAME_READER_REACH, frame_window_offset(*scan_window), FRAME_READER_UNKNOWN);
    // The stream stands where the scan window's bytes end.
    frame_window_take(&w, frame_window_next(*scan_window), frame_window_valid(*scan_window));
    w.input_ended = scan_window->input_ended;
    walk_window(&w, false, t, info);
    HeapFree(GetProcessHeap(), 0, big);
}

void scan_adts_frames(InputStream* stream, FrameWindow* w, AacFileInfo* info,
                      SeekPoint** seek_table, int* seek_count)
{
    info->header_type = HEADER_ADTS;
    const bool is_http = stream->is_http != 0;
    const uint32_t content_length = is_http ? stream_length(stream) : 0;
    const bool want_table = !is_http && seek_table != nullptr && seek_count != nullptr;
    // The same per-stream decision on the MPEG-4 header layout as the decoder makes.
    const uint32_t valid = frame_window_valid(*w);
    const OsselAdtsLayout layout =
        ossel_adts_detect_layout(frame_window_next(*w), valid < PROBE_BYTES ? valid : PROBE_BYTES);
    probe_first_frame(frame_window_next(*w), valid, info);

    FrameTotals t;
    t.walk = adts_walk_start(SCANNER_WALK, layout);
    t.want_table = want_table;
    if (is_http) {
        walk_window(w, true, &t, info);
    } else {
        walk_local_file(stream, w, &t, info);
    }
    if (want_table) {
        *seek_table = t.table.entries;
        *seek_count = t.table.count;
    }
    const uint32_t frames = t.walk.frames;
    if (frames == 0) return;  // no complete header: nothing more is known
    info->sample_rate = scanner_rate_of_index(t.index);
    info->bitrate = scanner_bitrate(info->sample_rate, uint32_t(t.total / frames));
    if (!is_http) {
        info->length_ms = scanner_length_ms(frames, info->sample_rate);
    } else {
        info->length_ms =
            content_length != 0 ? scanner_http_length_ms(content_length, info->bitrate) : 0;
    }
    scanner_apply_sbr(info);
}

}  // namespace

void seek_table_free(SeekPoint** seek_table, int* seek_count)
{
    if (seek_table != nullptr && *seek_table != nullptr) {
        HeapFree(GetProcessHeap(), 0, *seek_table);
        *seek_table = nullptr;
    }
    if (seek_count != nullptr) *seek_count = 0;
}

int scan_aac_file(const char* name, AacFileInfo* info, SeekPoint** seek_table, int* seek_count,
                  const StreamOptions& options, StreamFailure* failure)
{
    std::memset(info, 0, sizeof *info);
    if (seek_table != nullptr) *seek_table = nullptr;
    if (seek_count != nullptr) *seek_count = 0;
    InputStream* stream = stream_open(name, options, failure);
    if (stream == nullptr) return -1;
    return scan_aac_stream(stream, info, seek_table, seek_count);
}

int scan_aac_stream(InputStream* stream, AacFileInfo* info, SeekPoint** seek_table, int* seek_count)
{
    std::memset(info, 0, sizeof *info);
    if (seek_table != nullptr) *seek_table = nullptr;
    if (seek_count != nullptr) *seek_count = 0;
    auto* bytes = static_cast<uint8_t*>(
        HeapAlloc(GetProcessHeap(), 0, SCAN_WINDOW_BYTES + FRAME_WINDOW_PADDING));
    if (bytes == nullptr) {
        stream_close(stream);
        return -1;
    }
    // Skip the leading tags; the bytes read past them are the first of the window. (The
    // walk ends at the first bytes that are no header: trailing tags need no probe.)
    const LeadingTags tags = stream_leading_tags(stream, nullptr, 0);
    if (tags.truncated) {
        HeapFree(GetProcessHeap(), 0, bytes);
        stream_close(stream);
        return -1;
    }
    FrameWindow w;
    frame_window_init(&w, stream_byte_source(stream), bytes, SCAN_WINDOW_BYTES, FRAME_READER_REACH,
                      tags.tag_bytes, FRAME_READER_UNKNOWN);
    frame_window_take(&w, tags.after, tags.after_count);
    frame_window_top_up(&w);
    AdtsWalk walk = adts_walk_start(SCANNER_WALK, OsselAdtsLayout::EMPHASIS);
    const uint8_t* p = frame_window_next(w);
    const size_t n = frame_window_valid(w);
    bool adts = false;
    if (n >= 2 && p[0] == 'A' && p[1] == 'D') {
        if (n >= 4 && p[2] == 'I' && p[3] == 'F') scan_adif_header(&w, info);
        // "AD" without "IF": header_type HEADER_RAW, every other field 0.
    } else if (adts_walk_sync(walk, p, n)) {
        adts = true;
    } else {
        // No header where the audio starts: junk, or a tag whose size lies. The frames
        // may start further on, as playback finds them.
        w.reach = uint32_t(STREAM_START_BYTES);
        frame_window_top_up(&w);
        w.reach = FRAME_READER_REACH;
        const StreamStart begin = find_stream_start(frame_window_next(w), frame_window_valid(w),
                                                    frame_window_at_end(w), StartRule::FILE_START);
        if (begin.type == HEADER_ADTS && begin.offset > 0 &&
            adts_walk_sync(walk, frame_window_next(w) + begin.offset,
                           frame_window_valid(w) - begin.offset)) {
            frame_window_advance(&w, begin.offset);
            frame_window_top_up(&w);
            adts = true;
        } else {
            info->mpeg_version = 2;
            info->channels = 2;
            info->sample_rate = 44100;
            info->bitrate = 128000;
            info->object_type = 1;
            info->header_type = HEADER_RAW;
            info->length_ms = 0;
        }
    }
    if (adts) scan_adts_frames(stream, &w, info, seek_table, seek_count);
    HeapFree(GetProcessHeap(), 0, bytes);
    stream_close(stream);
    return 0;
}
