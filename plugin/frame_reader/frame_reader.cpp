// The frame reader's rules and its window; see frame_reader.h.
#include "plugin/frame_reader/frame_reader.h"

#include <ossel/decoder.h>

#include <cstring>

namespace {

size_t memory_read(void* context, uint8_t* destination, size_t n)
{
    auto* m = static_cast<MemoryCursor*>(context);
    const size_t left = m->size - m->position;
    if (n > left) n = left;
    if (n > 0) std::memcpy(destination, m->data + m->position, n);
    m->position += n;
    return n;
}

uint64_t memory_skip(void* context, uint64_t n)
{
    auto* m = static_cast<MemoryCursor*>(context);
    const size_t left = m->size - m->position;
    if (n > left) n = left;
    m->position += size_t(n);
    return n;
}

size_t memory_read_at(void* context, uint64_t offset, uint8_t* destination, size_t n)
{
    auto* m = static_cast<MemoryCursor*>(context);
    if (offset >= m->size) return 0;
    const size_t left = m->size - size_t(offset);
    if (n > left) n = left;
    std::memcpy(destination, m->data + offset, n);
    return n;
}

// Whether the ADTS headers at a and b belong to one stream: version, layer, profile,
// sampling frequency index (and, for a stream's start, channel configuration).
bool same_stream(const uint8_t* a, const uint8_t* b, bool channels)
{
    // The fields compared come before the emphasis field: either layout reads them alike.
    OsselAdtsHeader x{};
    OsselAdtsHeader y{};
    if (!ossel_adts_read_header(a, OSSEL_ADTS_HEADER_BYTES, false, &x) ||
        !ossel_adts_read_header(b, OSSEL_ADTS_HEADER_BYTES, false, &y)) {
        return false;
    }
    if (x.ID != y.ID || x.layer != y.layer || x.profile != y.profile ||
        x.sampling_frequency_index != y.sampling_frequency_index) {
        return false;
    }
    return !channels || x.channel_configuration == y.channel_configuration;
}

// Frames of the chain from data under layout that agree with the first (counting the
// first), up to STREAM_START_RUN. A chain of at least two frames that lands on the end of
// the data (ends), or runs past what is held while more data follows, counts as a whole
// run: a lone syncword with a length that happens to fit does not.
int start_run(const uint8_t* data, size_t n, bool ends, OsselAdtsLayout layout)
{
    size_t pos = 0;
    int frames = 0;
    const auto partial = [&](bool whole) {
        return whole && frames >= 2 ? STREAM_START_RUN : frames;
    };
    while (frames < STREAM_START_RUN) {
        if (n - pos < OSSEL_ADTS_HEADER_BYTES) return partial(!ends || n == pos);
        if (!ossel_adts_sync_at(data + pos, n - pos) || !same_stream(data, data + pos, true)) {
            return frames;
        }
        const uint32_t length = ossel_adts_frame_length(data + pos, n - pos, layout);
        if (length < OSSEL_ADTS_HEADER_BYTES) return frames;
        ++frames;
        if (pos + length >= n) return partial(ends ? pos + length == n : true);
        pos += length;
    }
    return frames;
}

bool run_starts_at(const uint8_t* data, size_t n, bool ends)
{
    if (start_run(data, n, ends, OsselAdtsLayout::EMPHASIS) >= STREAM_START_RUN) return true;
    return start_run(data, n, ends, OsselAdtsLayout::NO_EMPHASIS) >= STREAM_START_RUN;
}

// Reads into the window's tail: up to want bytes from the fill on, limited to the audio's
// end; marks the input ended when the source gives fewer or the audio's end is reached.
void read_into(FrameWindow* w, uint32_t want)
{
    const uint64_t at = w->base + w->fill;
    if (w->audio_end != FRAME_READER_UNKNOWN) {
        if (at >= w->audio_end) {
            w->input_ended = true;
            return;
        }
        if (w->audio_end - at < want) want = uint32_t(w->audio_end - at);
    }
    if (want == 0 || w->source.read == nullptr) return;
    const size_t got = w->source.read(w->source.context, w->bytes + w->fill, want);
    w->fill += uint32_t(got);
    if (got < want) {
        w->input_ended = true;
        if (w->tags_at_end && w->audio_end == FRAME_READER_UNKNOWN) {
            // A pipe's trailing tags, from the window's last bytes.
            const uint32_t tail =
                w->fill < TRAILING_TAG_PROBE_BYTES ? w->fill : uint32_t(TRAILING_TAG_PROBE_BYTES);
            const uint64_t end = w->base + w->fill;
            w->audio_end =
                trailing_tags_in_tail(w->bytes + w->fill - tail, tail, end, w->audio_start);
            if (w->audio_end < w->base + w->start) w->audio_end = w->base + w->start;
            const auto kept = uint32_t(w->audio_end - w->base);
            std::memset(w->bytes + kept, 0, w->fill - kept);
            w->fill = kept;
        }
    } else if (w->audio_end != FRAME_READER_UNKNOWN && w->base + w->fill >= w->audio_end) {
        w->input_ended = true;
    }
}

}  // namespace

ByteSource make_memory_source(MemoryCursor* cursor, const uint8_t* data, size_t size)
{
    *cursor = MemoryCursor{data, data != nullptr ? size : 0, 0};
    ByteSource s;
    s.context = cursor;
    s.read = memory_read;
    s.skip = memory_skip;
    s.read_at = memory_read_at;
    s.size = cursor->size;
    return s;
}

uint64_t trailing_tags_in_tail(const uint8_t* tail, size_t tail_size, uint64_t end,
                               uint64_t audio_start)
{
    return end - trailing_tag_bytes(tail, tail_size, end, audio_start);
}

uint64_t audio_end_of(const ByteSource& source, uint64_t audio_start)
{
    if (source.read_at == nullptr || source.size == FRAME_READER_UNKNOWN) {
        return FRAME_READER_UNKNOWN;
    }
    const uint64_t size = source.size;
    if (audio_start >= size) return size;
    const size_t probe = size - audio_start < TRAILING_TAG_PROBE_BYTES ? size_t(size - audio_start)
                                                                       : TRAILING_TAG_PROBE_BYTES;
    uint8_t tail[TRAILING_TAG_PROBE_BYTES];
    if (source.read_at(source.context, size - probe, tail, probe) != probe) return size;
    return trailing_tags_in_tail(tail, probe, size, audio_start);
}

AudioSpan find_audio_span(const ByteSource& source)
{
    AudioSpan span{};
    span.tags = skip_leading_id3v2_tags(TagSource{source.context, source.read, source.skip});
    span.start = span.tags.tag_bytes;
    if (source.size != FRAME_READER_UNKNOWN && span.start > source.size) span.start = source.size;
    span.end = audio_end_of(source, span.start);
    return span;
}

StreamStart find_stream_start(const uint8_t* data, size_t n, bool ends, StartRule rule)
{
    if (data == nullptr) n = 0;
    if (rule == StartRule::FILE_START) {
        if (n >= 4 && std::memcmp(data, "ADIF", 4) == 0) return {HEADER_ADIF, 0};
        if (ossel_adts_sync_at(data, n)) return {HEADER_ADTS, 0};
    }
    const size_t last = n < STREAM_START_SEARCH_BYTES ? n : STREAM_START_SEARCH_BYTES;
    for (size_t pos = 0; pos < last; ++pos) {
        if (data[pos] != 0xFF || !ossel_adts_sync_at(data + pos, n - pos)) continue;
        if (run_starts_at(data + pos, n - pos, ends)) return {HEADER_ADTS, pos};
    }
    return {HEADER_RAW, 0};
}

FrameRules frame_rules_for(HeaderType type, OsselAdtsLayout layout, const uint8_t* frame,
                           size_t valid)
{
    FrameRules r{};
    r.type = type;
    r.layout = layout;
    if (type == HEADER_ADTS && frame != nullptr) {
        std::memcpy(r.first, frame,
                    valid < OSSEL_ADTS_HEADER_BYTES ? valid : OSSEL_ADTS_HEADER_BYTES);
    }
    return r;
}

uint8_t frame_rules_channel_configuration(const FrameRules& rules)
{
    OsselAdtsHeader h{};
    if (rules.type != HEADER_ADTS ||
        !ossel_adts_read_header(rules.first, sizeof rules.first, false, &h)) {
        return 0;
    }
    return h.channel_configuration;
}

uint32_t next_frame_offset(const FrameRules& rules, const uint8_t* frame, size_t valid,
                           uint32_t bytes_consumed)
{
    if (rules.type != HEADER_ADTS) return bytes_consumed;
    return ossel_adts_next_frame_offset(frame, valid, bytes_consumed, rules.layout);
}

bool plausible_frame(const FrameRules& rules, const uint8_t* p, size_t left, bool ends)
{
    if (left < OSSEL_ADTS_HEADER_BYTES || !ossel_adts_sync_at(p, left)) return false;
    if (!same_stream(p, rules.first, false)) return false;
    const uint32_t length = ossel_adts_frame_length(p, left, rules.layout);
    if (length < OSSEL_ADTS_HEADER_BYTES || length > left) return false;
    return (length == left && ends) || ossel_adts_sync_at(p + length, left - length);
}

bool adts_same_format(const uint8_t* a, const uint8_t* b)
{
    // The playback asks this of every frame: the two fields are compared where they lie,
    // in the same bits of either header layout (the emphasis field comes after them),
    // rather than through two whole header reads. Byte 2 holds sampling_frequency_index
    // (mask 0x3C) and the top bit of channel_configuration (0x01), byte 3 its other two
    // bits (0xC0).
    if (!ossel_adts_sync_at(a, OSSEL_ADTS_HEADER_BYTES) ||
        !ossel_adts_sync_at(b, OSSEL_ADTS_HEADER_BYTES)) {
        return false;
    }
    return ((a[2] ^ b[2]) & 0x3D) == 0 && ((a[3] ^ b[3]) & 0xC0) == 0;
}

size_t find_next_frame(const FrameRules& rules, const uint8_t* data, size_t valid, size_t from,
                       bool ends, size_t* judged)
{
    size_t pos = from;
    for (; pos + OSSEL_ADTS_HEADER_BYTES <= valid; ++pos) {
        // Near the end of what is held a frame cannot be judged yet: read on first.
        if (!ends && valid - pos < FRAME_READER_REACH) break;
        if (plausible_frame(rules, data + pos, valid - pos, ends)) {
            if (judged != nullptr) *judged = pos;
            return pos;
        }
    }
    if (judged != nullptr) *judged = pos;
    return valid;
}

bool failure_is_end_of_data(const FrameRules& rules, OsselError error, const uint8_t* frame,
                            size_t valid, bool ends)
{
    if (!ends) return false;
    if (valid == 0) return true;
    if (error == OsselError::NO_SYNCWORD) return valid <= OSSEL_ADTS_SYNC_SEARCH_BYTES;
    if (error == OsselError::DATA_EXHAUSTED) return true;
    // A frame the end of the data cut short: its header announces more than is left.
    if (rules.type == HEADER_ADTS) {
        const uint32_t length = ossel_adts_frame_length(frame, valid, rules.layout);
        return length > valid;
    }
    return false;
}

void frame_window_init(FrameWindow* w, const ByteSource& source, uint8_t* bytes, uint32_t capacity,
                       uint32_t reach, uint64_t base, uint64_t audio_end)
{
    *w = FrameWindow{};
    w->source = source;
    w->bytes = bytes;
    w->capacity = capacity;
    w->reach = reach;
    w->base = base;
    w->audio_start = base;
    w->audio_end = audio_end;
    std::memset(bytes, 0, size_t(capacity) + FRAME_WINDOW_PADDING);
}

void frame_window_init_image(FrameWindow* w, uint8_t* bytes, uint32_t size)
{
    *w = FrameWindow{};
    w->bytes = bytes;
    w->capacity = size;
    w->reach = FRAME_READER_REACH;
    w->fill = size;
    w->audio_end = size;
    w->input_ended = true;
}

bool frame_window_at_end(const FrameWindow& w)
{
    return w.input_ended || w.source.read == nullptr || w.fill - w.start < w.reach;
}

void frame_window_top_up(FrameWindow* w)
{
    if (w->source.read == nullptr) return;
    uint8_t* b = w->bytes;
    const uint32_t reach = w->reach;
    uint32_t fill = w->fill;
    uint32_t used = w->start < fill ? w->start : fill;
    const uint32_t unread = fill - used;
    if (unread >= reach || w->input_ended) return;
    // The old fill: bytes from the new fill up to it are stale after a move.
    const uint32_t stale_end = fill;
    if (w->capacity - used < reach) {
        std::memmove(b, b + used, unread);
        w->base += used;
        fill = unread;
        used = 0;
    }
    w->fill = fill;
    w->start = used;
    const uint32_t room = w->capacity - fill;
    const uint32_t least = reach - unread;
    uint32_t want = room;
    if (w->source.buffered != nullptr) {
        const auto buffered = uint32_t(w->source.buffered(w->source.context));
        want = buffered > least ? (buffered < room ? buffered : room) : least;
    }
    read_into(w, want);
    // Zeroed only where the read left stale bytes (after a short read): the read stores
    // over the rest, so the window is not cleared twice.
    if (w->fill < stale_end) std::memset(b + w->fill, 0, stale_end - w->fill);
}

void frame_window_take(FrameWindow* w, const uint8_t* bytes, size_t n)
{
    const uint64_t at = w->base + w->fill;
    if (w->audio_end != FRAME_READER_UNKNOWN) {
        const uint64_t left = w->audio_end > at ? w->audio_end - at : 0;
        if (n > left) n = size_t(left);
    }
    const uint32_t room = w->capacity - w->fill;
    if (n > room) n = room;
    if (n > 0) std::memcpy(w->bytes + w->fill, bytes, n);
    w->fill += uint32_t(n);
}

void frame_window_advance(FrameWindow* w, uint64_t n)
{
    const uint32_t here = w->fill - w->start;
    if (n <= here) {
        w->start += uint32_t(n);
        return;
    }
    const uint64_t beyond = n - here;
    w->base += w->fill;
    w->start = 0;
    w->fill = 0;
    std::memset(w->bytes, 0, size_t(w->capacity) + FRAME_WINDOW_PADDING);
    const uint64_t skipped =
        w->source.skip != nullptr ? w->source.skip(w->source.context, beyond) : 0;
    w->base += skipped;
    if (skipped != beyond) w->input_ended = true;
}

void frame_window_restart(FrameWindow* w, uint64_t offset)
{
    w->base = offset;
    w->start = 0;
    w->fill = 0;
    w->input_ended = false;
    read_into(w, w->reach);
    std::memset(w->bytes + w->fill, 0, size_t(w->capacity) + FRAME_WINDOW_PADDING - w->fill);
}

bool frame_window_resynchronise(FrameWindow* w, const FrameRules& rules)
{
    size_t pos = w->start + 1;
    for (;;) {
        const bool ends = w->input_ended || w->source.read == nullptr;
        size_t judged = pos;
        const size_t found = find_next_frame(rules, w->bytes, w->fill, pos, ends, &judged);
        if (found < w->fill) {
            w->start = uint32_t(found);
            return true;
        }
        if (ends) {
            w->start = w->fill;
            return false;
        }
        w->start = uint32_t(judged);
        frame_window_top_up(w);
        pos = w->start;
    }
}

AdtsWalk adts_walk_start(AdtsWalkRule rule, OsselAdtsLayout layout)
{
    return AdtsWalk{rule, layout, 0, 0};
}

namespace {

// adts_walk_sync, with the header as read without the emphasis field into *fields.
bool adts_walk_sync_read(const AdtsWalk& walk, const uint8_t* h, size_t n, OsselAdtsHeader* fields)
{
    if (!ossel_adts_read_header(h, n, false, fields)) return false;
    return !walk.rule.require_layer_zero || fields->layer == 0;
}

}  // namespace

bool adts_walk_sync(const AdtsWalk& walk, const uint8_t* h, size_t n)
{
    OsselAdtsHeader fields{};
    return adts_walk_sync_read(walk, h, n, &fields);
}

uint32_t adts_walk_take(AdtsWalk* walk, const uint8_t* h, size_t n, OsselAdtsHeader* header)
{
    // The walk reads each header once: the ID and the layer where they lie (byte 1), and
    // the frame length at its place in the layout (bits 30 ... 42, two bits later after an
    // emphasis field), as ossel_adts_read_header reads them; the whole header only when
    // the caller asks for its fields. The scanner walks every frame of a file this way.
    if (n < OSSEL_ADTS_HEADER_BYTES || !ossel_adts_sync_at(h, n)) return 0;
    if (walk->rule.require_layer_zero && (h[1] & 0x06) != 0) return 0;
    const auto id = uint8_t((h[1] >> 3) & 1);
    if (walk->frames == 0) walk->first_id = id;
    bool emphasis = id == 0 && walk->layout == OsselAdtsLayout::EMPHASIS;
    if (walk->rule.layout_from_first_frame) {
        emphasis = walk->first_id == 0 && walk->layout == OsselAdtsLayout::EMPHASIS;
    }
    const uint32_t length =
        emphasis ? uint32_t(h[4]) << 5 | uint32_t(h[5]) >> 3
                 : uint32_t(h[3] & 3) << 11 | uint32_t(h[4]) << 3 | uint32_t(h[5]) >> 5;
    if (length < OSSEL_ADTS_HEADER_BYTES) return 0;
    if (header != nullptr) ossel_adts_read_header(h, n, emphasis, header);
    ++walk->frames;
    return length;
}

int64_t count_adts_frames(const ByteSource& source, uint64_t first, uint64_t audio_end,
                          OsselAdtsLayout layout)
{
    AdtsWalk walk = adts_walk_start(DECODER_WALK, layout);
    uint64_t at = first;
    uint8_t header[OSSEL_ADTS_HEADER_BYTES];
    while (at < audio_end) {
        if (audio_end - at < OSSEL_ADTS_HEADER_BYTES ||
            source.read(source.context, header, sizeof header) != sizeof header) {
            return -1;
        }
        const uint32_t length = adts_walk_take(&walk, header, sizeof header, nullptr);
        if (length < OSSEL_ADTS_HEADER_BYTES || at + length > audio_end) return -1;
        const uint64_t rest = length - OSSEL_ADTS_HEADER_BYTES;
        if (source.skip(source.context, rest) != rest) return -1;
        at += length;
    }
    return int64_t(walk.frames);
}
