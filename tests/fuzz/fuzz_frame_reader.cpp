// libFuzzer target: the frame reader over arbitrary bytes. The first byte picks the pieces
// a source hands out and the decoder's count for each frame; the rest is a file: its
// audio span, its start (both rules), and a walk through a frame window the way playback
// and extended read step over frames (the next-frame rule, resynchronisation after a
// "failed" frame, the end-of-data rule), with the properties every answer has.
#include <ossel/adts.h>
#include <ossel/decoder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/frame_reader/frame_reader.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

// A forward source over the input that tells a buffer of piece bytes.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t piece;
};

size_t source_read(void* context, uint8_t* destination, size_t n)
{
    auto* s = static_cast<Source*>(context);
    const size_t take = std::min(n, s->size - s->position);
    if (take > 0) std::memcpy(destination, s->data + s->position, take);
    s->position += take;
    return take;
}

uint64_t source_skip(void* context, uint64_t n)
{
    auto* s = static_cast<Source*>(context);
    const size_t take = size_t(std::min<uint64_t>(n, s->size - s->position));
    s->position += take;
    return take;
}

size_t source_buffered(void* context)
{
    auto* s = static_cast<Source*>(context);
    return std::min(s->piece, s->size - s->position);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size)
{
    if (input_size == 0) return 0;
    const uint8_t selector = input[0];
    // A copy of exactly the file's bytes, so that a read past them is caught.
    const std::vector<uint8_t> file(input + 1, input + input_size);
    const size_t size = file.size();

    MemoryCursor cursor;
    const AudioSpan span = find_audio_span(make_memory_source(&cursor, file.data(), size));
    require(span.start <= size && span.end <= size && span.start <= span.end);

    const uint8_t* audio = file.data() + span.start;
    const size_t audio_bytes = size_t(span.end - span.start);
    for (const StartRule rule : {StartRule::FILE_START, StartRule::JOINED_STREAM}) {
        for (const bool ends : {true, false}) {
            const StreamStart s = find_stream_start(audio, audio_bytes, ends, rule);
            require(s.offset < STREAM_START_SEARCH_BYTES || s.offset == 0);
            require(s.offset == 0 || s.offset < audio_bytes);
            if (s.offset > 0)
                require(s.type == HEADER_ADTS &&
                        ossel_adts_sync_at(audio + s.offset, audio_bytes - s.offset));
        }
    }
    const StreamStart begin = find_stream_start(audio, audio_bytes, true, StartRule::FILE_START);
    const uint64_t first = span.start + begin.offset;
    const OsselAdtsLayout layout =
        ossel_adts_detect_layout(file.data() + first, size_t(span.end - first));
    const FrameRules rules = frame_rules_for(begin.type == HEADER_ADIF ? HEADER_RAW : begin.type,
                                             layout, file.data() + first, size_t(span.end - first));

    // The window over a forward source from the first frame on, read in pieces.
    Source src{file.data(), size, size_t(first), size_t(1) + (selector & 0x0F) * 997};
    ByteSource source;
    source.context = &src;
    source.read = source_read;
    source.skip = source_skip;
    source.buffered = source_buffered;
    const uint32_t reach = FRAME_READER_REACH;
    const uint32_t capacity = (selector & 0x10) ? 2 * reach : 64 * 1024;
    std::vector<uint8_t> bytes(capacity + FRAME_WINDOW_PADDING);
    FrameWindow w;
    frame_window_init(&w, source, bytes.data(), capacity, reach, first, span.end);
    frame_window_restart(&w, first);
    uint64_t last = first;
    for (int frames = 0; frames < 100000; ++frames) {
        frame_window_top_up(&w);
        const uint32_t valid = frame_window_valid(w);
        const uint64_t at = frame_window_offset(w);
        require(at >= last && at <= span.end && w.fill <= w.capacity);
        require(valid == 0 || std::memcmp(frame_window_next(w), file.data() + at, valid) == 0);
        require(valid >= std::min<uint64_t>(reach, span.end - at));
        if (valid == 0) break;
        // The decoder's count: from the header, or some bytes, or 0 for a failure.
        const uint32_t header = ossel_adts_frame_length(frame_window_next(w), valid, layout);
        const uint32_t consumed =
            (selector & 0x20) ? std::min<uint32_t>(header, valid)
                              : std::min<uint32_t>(valid, 1u + (frames * 131u + selector) % 700u);
        if (consumed == 0 || (selector & 0x40 && frames % 7 == 3)) {
            (void)failure_is_end_of_data(rules, OsselError::SECTION_DATA, frame_window_next(w),
                                         valid, frame_window_at_end(w));
            if (rules.type != HEADER_ADTS || !frame_window_resynchronise(&w, rules)) break;
            require(plausible_frame(rules, frame_window_next(w), frame_window_valid(w),
                                    frame_window_at_end(w)));
            last = frame_window_offset(w);
            continue;
        }
        const uint32_t step = next_frame_offset(rules, frame_window_next(w), valid, consumed);
        require(step <= valid && (step == consumed || step == header));
        last = at;
        frame_window_advance(&w, step);
    }

    // The ADTS walk from the first frame to the end of the audio.
    MemoryCursor walk_cursor;
    ByteSource walk_source = make_memory_source(&walk_cursor, file.data(), size);
    walk_cursor.position = size_t(first);
    const int64_t n = count_adts_frames(walk_source, first, span.end, layout);
    require(n >= -1 && n <= int64_t(size / OSSEL_ADTS_HEADER_BYTES) + 1);
    return 0;
}
