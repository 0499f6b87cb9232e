#include "plugin/playback/extended_read.h"

#include <ossel/decoder.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "plugin/input/input_stream.h"
#include "plugin/input/stream_tags.h"
#include "plugin/module/messages.h"
#include "plugin/playback/playback_state.h"
#include "plugin/playback/playback_thread.h"

namespace {

// The reader's window onto the input. A frame takes at most 6144 bits per channel
// (48 KiB at 64 channels) and an ADTS frame at most 8191 bytes, so keeping at least
// WINDOW_LOOKAHEAD bytes ahead of the next frame (unless the input ends) always holds
// a whole frame and the header after it.
constexpr uint32_t WINDOW_BYTES = 128 * 1024;
constexpr uint32_t WINDOW_LOOKAHEAD = 64 * 1024;

struct ExtendedReader {
    ExtendedReader* next;      // the list of open readers
    intptr_t handle;           // the host's name for it, never reused
    int users;                 // getData calls under way (guarded by the list's lock)
    std::atomic<int> closing;  // close was called: a getData under way ends early
    std::mutex work;           // held by a getData while it reads: one at a time per reader
    InputStream* stream;
    OsselDecoderHandle* decoder;
    uint8_t* window_bytes;  // WINDOW_BYTES + INPUT_PADDING
    FrameWindow window;     // the input from the next frame on
    FrameRules rules;       // how the stream's frames follow one another
    int finished;           // no frame follows
    uint8_t configuration;  // the first ADTS header's channel_configuration, whose speaker
                            // order the decoder gives frames of that many channels in
    int bits;               // 16 or 24
    int channels;           // of the first decoded frame: every frame is given this many
    uint32_t sample_rate;
    // Output channel i takes decoder channel order[i]: the speaker order for the first
    // decoded frame, the identity once the decoder gives frames of channels channels in
    // that order.
    uint8_t order[OSSEL_MAX_CHANNELS];
    uint8_t identity[OSSEL_MAX_CHANNELS];  // for frames of another channel count
    int in_order;                          // order is the identity
    uint8_t* pending;                      // converted PCM of the last frame
    uint32_t pending_capacity;
    uint32_t pending_size;
    uint32_t pending_pos;
};

// The open readers: a handle is accepted only while it is in this list. A close takes
// the reader out of the list at once (the handle is invalid from then on) and frees it
// once no getData uses it any more.
struct ReaderList {
    std::mutex lock;
    std::condition_variable released;  // a getData stopped using its reader
    ExtendedReader* first = nullptr;
    intptr_t last_handle = 0;
};
ReaderList readers;

void* allocate(size_t bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void release(void* p)
{
    if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}

ExtendedReader* new_reader()
{
    void* p = allocate(sizeof(ExtendedReader));
    return p != nullptr ? new (p) ExtendedReader{} : nullptr;
}

void free_reader(ExtendedReader* r)
{
    if (r == nullptr) return;
    ossel_decoder_close(r->decoder);
    stream_close(r->stream);
    release(r->window_bytes);
    release(r->pending);
    r->~ExtendedReader();
    release(r);
}

// The open reader of the handle, counted as in use until put_reader; null when the
// handle names none.
ExtendedReader* take_reader(intptr_t handle)
{
    const std::lock_guard<std::mutex> hold(readers.lock);
    ExtendedReader* r = readers.first;
    while (r != nullptr && r->handle != handle) r = r->next;
    if (r != nullptr) r->users += 1;
    return r;
}

void put_reader(ExtendedReader* r)
{
    {
        const std::lock_guard<std::mutex> hold(readers.lock);
        r->users -= 1;
    }
    readers.released.notify_all();
}

// Grows the pending buffer to bytes; false when memory runs out.
bool reserve_pending(ExtendedReader* r, uint32_t bytes)
{
    if (r->pending_capacity >= bytes) return true;
    void* p = r->pending == nullptr ? HeapAlloc(GetProcessHeap(), 0, bytes)
                                    : HeapReAlloc(GetProcessHeap(), 0, r->pending, bytes);
    if (p == nullptr) return false;
    r->pending = static_cast<uint8_t*>(p);
    r->pending_capacity = bytes;
    return true;
}

// Converts a decoded frame into the reader's format and channel layout. A frame of
// another channel count keeps the reader's layout: its extra channels are dropped, its
// missing ones are silent.
bool convert_frame(ExtendedReader* r, const void* pcm, const OsselFrameInfo& fi)
{
    const uint32_t frames = fi.samples / fi.channels;
    const uint32_t width = uint32_t(r->bits / 8);
    const uint32_t bytes = frames * uint32_t(r->channels) * width;
    if (!reserve_pending(r, bytes)) return false;
    const uint8_t* map = fi.channels == r->channels ? r->order : r->identity;
    uint8_t* out = r->pending;
    r->pending_size = bytes;
    r->pending_pos = 0;
    if (r->bits == 16 && fi.channels == r->channels && r->in_order) {
        std::memcpy(out, pcm, bytes);  // the decoder's layout already
        return true;
    }
    for (uint32_t n = 0; n < frames; ++n) {
        for (int i = 0; i < r->channels; ++i, out += width) {
            const uint8_t c = map[i];
            if (c >= fi.channels) {
                std::memset(out, 0, width);
                continue;
            }
            const size_t index = size_t(n) * fi.channels + c;
            if (r->bits == 16) {
                std::memcpy(out, static_cast<const int16_t*>(pcm) + index, 2);
            } else {
                const auto w = uint32_t(static_cast<const int32_t*>(pcm)[index]);
                out[0] = uint8_t(w);
                out[1] = uint8_t(w >> 8);
                out[2] = uint8_t(w >> 16);
            }
        }
    }
    return true;
}

// Decodes the next frame, its samples (if any) becoming the pending output; false when
// no frame follows (the reader is then finished).
bool decode_next(ExtendedReader* r)
{
    r->pending_size = 0;
    r->pending_pos = 0;
    FrameWindow& w = r->window;
    while (!r->finished) {
        frame_window_top_up(&w);
        const uint32_t valid = frame_window_valid(w);
        if (valid == 0) break;
        const uint8_t* frame = frame_window_next(w);
        OsselFrameInfo fi{};
        const void* pcm = ossel_decoder_decode(r->decoder, &fi, frame, valid);
        if (pcm == nullptr || fi.error != OsselError::NONE || fi.bytes_consumed == 0 ||
            fi.channels > OSSEL_MAX_CHANNELS) {
            // An ADTS stream goes on at the next frame header; others end here.
            if (r->rules.type != HEADER_ADTS || !frame_window_resynchronise(&w, r->rules)) break;
            continue;
        }
        const bool first = r->channels == 0;
        if (first) {
            // The first frame fixes the layout every later frame is given.
            r->channels = fi.channels;
            for (int i = 0; i < OSSEL_MAX_CHANNELS; ++i) r->identity[i] = uint8_t(i);
            ossel_speaker_order(r->configuration, fi.channels, r->order);
            r->in_order = std::memcmp(r->order, r->identity, fi.channels) == 0;
        }
        if (fi.samples > 0 && fi.channels > 0 && !convert_frame(r, pcm, fi)) break;
        if (first && !r->in_order &&
            ossel_decoder_set_channel_order(r->decoder, r->order, fi.channels) == 1) {
            // From the next frame on the decoder gives frames of this channel count in
            // speaker order as it converts them (a fresh handle's first frame, converted
            // above, gives no samples).
            std::memcpy(r->order, r->identity, fi.channels);
            r->in_order = 1;
        }
        const uint32_t step = next_frame_offset(r->rules, frame, valid, fi.bytes_consumed);
        frame_window_advance(&w, step < valid ? step : valid);
        return true;
    }
    r->finished = 1;
    return false;
}

// The PCM bytes of a local ADTS file whose chain of frame lengths runs whole from the
// first frame at offset first to the end of the audio; -1 when it does not.
int64_t adts_pcm_bytes(ExtendedReader* r, uint64_t first, uint32_t frame_length)
{
    const FrameWindow& w = r->window;
    if (r->stream->is_http || w.audio_end == FRAME_READER_UNKNOWN || first > UINT32_MAX) return -1;
    stream_seek(r->stream, uint32_t(first));
    const int64_t frames = count_adts_frames(w.source, first, w.audio_end, r->rules.layout);
    if (frames < 0) return -1;
    // The decoder gives no samples for its first frame.
    if (frames == 0) return 0;
    return int64_t(frames - 1) * frame_length * r->channels * (r->bits / 8);
}

// Sets the reader up on its open stream: skips the leading ID3v2 tags, leaves out the
// trailing APE and ID3v1 tags, initialises the decoder and decodes up to the first frame that
// gives the channel count. false when the stream holds nothing the decoder takes.
bool start_reader(ExtendedReader* r, int* size)
{
    // The audio lies between the leading ID3v2 tags and, in a local file, the trailing
    // APE and ID3v1 tags, found as playback and the command-line decoder find them.
    InputStream* s = r->stream;
    const ByteSource source = stream_byte_source(s);
    const AudioSpan span = find_audio_span(source);
    FrameWindow& w = r->window;
    if (!s->is_http) {
        frame_window_init(&w, source, r->window_bytes, WINDOW_BYTES, WINDOW_LOOKAHEAD, span.start,
                          span.end);
        stream_seek(s, uint32_t(span.start));
    } else {
        // The bytes read past the tags come first.
        const uint64_t end = stream_length(s) != 0 ? stream_length(s) : FRAME_READER_UNKNOWN;
        frame_window_init(&w, source, r->window_bytes, WINDOW_BYTES, WINDOW_LOOKAHEAD,
                          span.tags.tag_bytes, end);
        frame_window_take(&w, span.tags.after, span.tags.after_count);
    }
    frame_window_top_up(&w);
    // Behind junk, or a tag whose size lies, the stream starts at its first run of frames.
    const StreamStart begin = find_stream_start(frame_window_next(w), frame_window_valid(w),
                                                frame_window_at_end(w), StartRule::FILE_START);
    frame_window_advance(&w, begin.offset);
    frame_window_top_up(&w);

    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(r->decoder);
    config.output_format = r->bits == 24 ? OsselOutputFormat::S24 : OsselOutputFormat::S16;
    ossel_decoder_set_configuration(r->decoder, &config);
    uint8_t init_channels = 0;
    const int32_t header = ossel_decoder_init(
        r->decoder, frame_window_next(w), frame_window_valid(w), &r->sample_rate, &init_channels);
    if (header < 0) return false;
    const OsselStreamInfo info = ossel_decoder_get_stream_info(r->decoder);
    frame_window_advance(&w, uint64_t(header));
    frame_window_top_up(&w);
    const HeaderType type = info.adts_header_present   ? HEADER_ADTS
                            : info.adif_header_present ? HEADER_ADIF
                                                       : HEADER_RAW;
    r->rules = frame_rules_for(type, info.adts_layout, frame_window_next(w), frame_window_valid(w));
    const uint64_t first = frame_window_offset(w);
    // ADIF and headerless streams: element order.
    r->configuration = frame_window_valid(w) >= 4 ? frame_rules_channel_configuration(r->rules) : 0;

    // The first frame that decodes tells the channel count, and whether the stream carries
    // SBR: its PCM then comes at twice the core's rate, in frames twice as long.
    if (!decode_next(r) || r->channels == 0) return false;
    const OsselStreamInfo decoded = ossel_decoder_get_stream_info(r->decoder);
    if (decoded.sample_rate != 0) r->sample_rate = decoded.sample_rate;

    if (size != nullptr) {
        *size = -1;
        if (r->rules.type == HEADER_ADTS) {
            const int64_t bytes = adts_pcm_bytes(r, first, decoded.frame_length);
            if (bytes >= 0 && bytes <= INT32_MAX) *size = int(bytes);
            // Back to where the window stands.
            stream_seek(r->stream, uint32_t(w.base + w.fill));
        }
    }
    return true;
}

intptr_t open_reader(InputStream* stream, int* size, int* bps, int* nch, int* srate)
{
    if (stream == nullptr) return 0;
    ExtendedReader* r = new_reader();
    if (r == nullptr) {
        stream_close(stream);
        return 0;
    }
    r->stream = stream;
    r->bits = bps != nullptr && *bps == 24 ? 24 : 16;
    r->decoder = ossel_decoder_open();
    r->window_bytes = static_cast<uint8_t*>(allocate(WINDOW_BYTES + INPUT_PADDING));
    int known_size = -1;
    if (r->decoder == nullptr || r->window_bytes == nullptr || !start_reader(r, &known_size)) {
        free_reader(r);
        return 0;
    }
    if (size != nullptr) *size = known_size;
    if (bps != nullptr) *bps = r->bits;
    if (nch != nullptr) *nch = r->channels;
    if (srate != nullptr) *srate = int(r->sample_rate);
    const std::lock_guard<std::mutex> hold(readers.lock);
    // Handles count up from 1 (wrapping past the largest to 1 again), so a closed
    // handle does not come to name a later reader.
    readers.last_handle = readers.last_handle == INTPTR_MAX ? 1 : readers.last_handle + 1;
    r->handle = readers.last_handle;
    r->next = readers.first;
    readers.first = r;
    return r->handle;
}

}  // namespace

extern "C" intptr_t __cdecl winampGetExtendedRead_open(const char* file, int* size, int* bps,
                                                       int* nch, int* srate)
{
    if (file == nullptr) return 0;
    StreamFailure failure;
    InputStream* stream = stream_open(file, StreamOptions{}, &failure);
    if (stream == nullptr) show_stream_failure(failure);
    return open_reader(stream, size, bps, nch, srate);
}

extern "C" intptr_t __cdecl winampGetExtendedRead_openW(const wchar_t* file, int* size, int* bps,
                                                        int* nch, int* srate)
{
    if (file == nullptr) return 0;
    StreamFailure failure;
    InputStream* stream = stream_open_wide(file, StreamOptions{}, &failure);
    if (stream == nullptr) show_stream_failure(failure);
    return open_reader(stream, size, bps, nch, srate);
}

extern "C" intptr_t __cdecl winampGetExtendedRead_getData(intptr_t handle, char* dest, int len,
                                                          int* killswitch)
{
    if (dest == nullptr || len < 1) return 0;
    ExtendedReader* r = take_reader(handle);
    if (r == nullptr) return 0;
    const std::lock_guard<std::mutex> reading(r->work);
    const auto want = uint32_t(len);
    uint32_t copied = 0;
    while (copied < want && r->closing == 0) {
        if (r->pending_pos < r->pending_size) {
            uint32_t take = r->pending_size - r->pending_pos;
            if (take > want - copied) take = want - copied;
            std::memcpy(dest + copied, r->pending + r->pending_pos, take);
            r->pending_pos += take;
            copied += take;
            continue;
        }
        if (killswitch != nullptr && *static_cast<volatile int*>(killswitch) != 0) break;
        if (!decode_next(r)) break;
    }
    put_reader(r);
    return intptr_t(copied);
}

extern "C" void __cdecl winampGetExtendedRead_close(intptr_t handle)
{
    ExtendedReader* r = nullptr;
    {
        std::unique_lock<std::mutex> hold(readers.lock);
        ExtendedReader** link = &readers.first;
        while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
        r = *link;
        if (r == nullptr) return;
        // Out of the list: no getData finds the handle from now on. One under way on
        // another thread ends at its next frame; the reader is freed after it.
        *link = r->next;
        r->closing = 1;
        readers.released.wait(hold, [r] { return r->users == 0; });
    }
    free_reader(r);
}
