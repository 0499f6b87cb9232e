#include "plugin/playback/extended_read.h"

#include <ossel/decoder.h>
#include <windows.h>

#include <cstring>

#include "plugin/input/input_stream.h"
#include "plugin/input/stream_tags.h"
#include "plugin/playback/playback_state.h"
#include "plugin/playback/playback_thread.h"

namespace {

// The reader's window onto the input. A frame takes at most 6144 bits per channel
// (48 KiB at 64 channels) and an ADTS frame at most 8191 bytes, so keeping at least
// WINDOW_LOOKAHEAD bytes ahead of the next frame (unless the input ends) always holds
// a whole frame and the header after it.
constexpr uint32_t WINDOW_BYTES = 128 * 1024;
constexpr uint32_t WINDOW_LOOKAHEAD = 64 * 1024;
// Shortest ADTS frame: the 7-byte header alone.
constexpr uint32_t ADTS_HEADER_BYTES = 7;

struct ExtendedReader {
    ExtendedReader* next;  // the list of open readers
    intptr_t handle;       // the host's name for it, never reused
    InputStream* stream;
    OsselDecoderHandle* decoder;
    uint8_t* window;     // WINDOW_BYTES + INPUT_PADDING
    uint32_t start;      // window offset of the next frame
    uint32_t fill;       // valid bytes in the window
    uint64_t consumed;   // input bytes before the window's first byte
    uint64_t audio_end;  // input offset where the audio ends (UINT64_MAX: unknown)
    int input_ended;     // nothing more comes from the stream
    int finished;        // no frame follows
    int adts;            // every frame carries an ADTS header
    uint8_t adts_layout;
    uint8_t first_header[3];  // bytes 0 ... 2 of the first ADTS header
    uint8_t configuration;    // its channel_configuration, whose speaker order is used
    int bits;                 // 16 or 24
    int channels;             // of the first decoded frame: every frame is given this many
    uint32_t sample_rate;
    uint8_t order[OSSEL_MAX_CHANNELS];     // output channel i takes decoder channel order[i]
    uint8_t identity[OSSEL_MAX_CHANNELS];  // for frames of another channel count
    int in_order;                          // order is the identity
    uint8_t* pending;                      // converted PCM of the last frame
    uint32_t pending_capacity;
    uint32_t pending_size;
    uint32_t pending_pos;
};

// The open readers: a handle is accepted only while it is in this list.
struct ReaderList {
    CRITICAL_SECTION section;
    ExtendedReader* first = nullptr;
    intptr_t last_handle = 0;
    ReaderList() { InitializeCriticalSection(&section); }
    ~ReaderList() { DeleteCriticalSection(&section); }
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

void free_reader(ExtendedReader* r)
{
    if (r == nullptr) return;
    ossel_decoder_close(r->decoder);
    stream_close(r->stream);
    release(r->window);
    release(r->pending);
    release(r);
}

ExtendedReader* find_reader(intptr_t handle)
{
    EnterCriticalSection(&readers.section);
    ExtendedReader* r = readers.first;
    while (r != nullptr && r->handle != handle) r = r->next;
    LeaveCriticalSection(&readers.section);
    return r;
}

// Moves the unread bytes to the window's front and reads until it is full, the input
// ends or the audio ends.
void refill(ExtendedReader* r)
{
    if (r->start > 0) {
        std::memmove(r->window, r->window + r->start, r->fill - r->start);
        r->consumed += r->start;
        r->fill -= r->start;
        r->start = 0;
    }
    while (!r->input_ended && r->fill < WINDOW_BYTES) {
        uint32_t want = WINDOW_BYTES - r->fill;
        const uint64_t at = r->consumed + r->fill;
        if (r->audio_end != UINT64_MAX) {
            if (at >= r->audio_end) {
                r->input_ended = 1;
                break;
            }
            if (r->audio_end - at < want) want = uint32_t(r->audio_end - at);
        }
        const int got = stream_read(r->stream, r->window + r->fill, int(want));
        if (got <= 0) {
            r->input_ended = 1;
            break;
        }
        r->fill += uint32_t(got);
    }
    std::memset(r->window + r->fill, 0, WINDOW_BYTES + INPUT_PADDING - r->fill);
}

// Keeps a whole frame ahead in the window.
void keep_lookahead(ExtendedReader* r)
{
    if (!r->input_ended && r->fill - r->start < WINDOW_LOOKAHEAD) refill(r);
}

// Drops n bytes of input from the front of the unread data.
void drop(ExtendedReader* r, uint64_t n)
{
    const uint32_t here = r->fill - r->start;
    if (n <= here) {
        r->start += uint32_t(n);
        return;
    }
    const uint64_t beyond = n - here;
    r->consumed += r->fill;
    r->start = 0;
    r->fill = 0;
    const uint32_t skipped = beyond > UINT32_MAX ? 0 : stream_skip(r->stream, uint32_t(beyond));
    r->consumed += skipped;
    if (skipped != beyond) r->input_ended = 1;
}

bool sync_at(const ExtendedReader* r, uint32_t pos)
{
    return pos + 2 <= r->fill && r->window[pos] == 0xFF && (r->window[pos + 1] & 0xF0) == 0xF0;
}

// Whether an ADTS frame that agrees with the first header (version, layer, profile,
// sampling frequency index) starts at window offset pos and ends at the end of the
// audio or on the next syncword.
bool plausible_frame(const ExtendedReader* r, uint32_t pos)
{
    if (pos + ADTS_HEADER_BYTES > r->fill || !sync_at(r, pos)) return false;
    const uint8_t* p = r->window + pos;
    if ((p[1] & 0x0E) != (r->first_header[1] & 0x0E)) return false;
    if ((p[2] & 0xFC) != (r->first_header[2] & 0xFC)) return false;
    const uint32_t length = ossel_adts_frame_length(p, r->fill - pos, r->adts_layout);
    if (length < ADTS_HEADER_BYTES || pos + length > r->fill) return false;
    return (pos + length == r->fill && r->input_ended) || sync_at(r, pos + length);
}

// After a failed ADTS frame: moves to the next plausible frame; false when none follows.
bool resynchronise(ExtendedReader* r)
{
    uint32_t pos = r->start + 1;
    for (;;) {
        for (; pos + ADTS_HEADER_BYTES <= r->fill; ++pos) {
            // Near the window's end a frame cannot be judged yet: read on first.
            if (!r->input_ended && r->fill - pos < WINDOW_LOOKAHEAD) break;
            if (plausible_frame(r, pos)) {
                r->start = pos;
                return true;
            }
        }
        if (r->input_ended && pos + ADTS_HEADER_BYTES > r->fill) return false;
        r->start = pos;
        refill(r);
        pos = r->start;
    }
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
    while (!r->finished) {
        keep_lookahead(r);
        const uint32_t valid = r->fill - r->start;
        if (valid == 0) break;
        const uint8_t* frame = r->window + r->start;
        OsselFrameInfo fi{};
        const void* pcm = ossel_decoder_decode(r->decoder, &fi, frame, valid);
        if (pcm == nullptr || fi.error != OsselError::NONE || fi.bytes_consumed == 0 ||
            fi.channels > OSSEL_MAX_CHANNELS) {
            // An ADTS stream goes on at the next frame header; others end here.
            if (!r->adts || !resynchronise(r)) break;
            continue;
        }
        if (r->channels == 0) {
            // The first frame fixes the layout every later frame is given.
            r->channels = fi.channels;
            for (int i = 0; i < OSSEL_MAX_CHANNELS; ++i) r->identity[i] = uint8_t(i);
            ossel_speaker_order(r->configuration, fi.channels, r->order);
            r->in_order = std::memcmp(r->order, r->identity, fi.channels) == 0;
        }
        if (fi.samples > 0 && fi.channels > 0 && !convert_frame(r, pcm, fi)) break;
        const uint32_t step =
            next_frame_offset(frame, valid, fi.bytes_consumed, r->adts != 0, r->adts_layout);
        r->start += step < valid ? step : valid;
        return true;
    }
    r->finished = 1;
    return false;
}

// The PCM bytes of a local ADTS file whose chain of frame lengths runs whole from the
// first frame at offset first to the end of the audio; -1 when it does not.
int64_t adts_pcm_bytes(ExtendedReader* r, uint64_t first, uint32_t frame_length)
{
    if (r->stream->is_http || r->audio_end == UINT64_MAX || first > UINT32_MAX) return -1;
    stream_seek(r->stream, uint32_t(first));
    uint64_t at = first;
    uint64_t frames = 0;
    uint8_t header[ADTS_HEADER_BYTES];
    while (at < r->audio_end) {
        if (r->audio_end - at < ADTS_HEADER_BYTES ||
            stream_read(r->stream, header, int(ADTS_HEADER_BYTES)) != int(ADTS_HEADER_BYTES)) {
            return -1;
        }
        const uint32_t length = ossel_adts_frame_length(header, ADTS_HEADER_BYTES, r->adts_layout);
        if (length < ADTS_HEADER_BYTES || at + length > r->audio_end) return -1;
        if (stream_skip(r->stream, length - ADTS_HEADER_BYTES) != length - ADTS_HEADER_BYTES) {
            return -1;
        }
        at += length;
        ++frames;
    }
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
    const LeadingTags tags = stream_leading_tags(s, nullptr, 0);
    r->audio_end = UINT64_MAX;
    if (!s->is_http) {
        const uint32_t length = stream_length(s);
        const uint64_t start = tags.tag_bytes < length ? tags.tag_bytes : length;
        r->audio_end = length - stream_trailing_tag_bytes(s, uint32_t(start));
        if (r->audio_end < start) r->audio_end = start;
        stream_seek(s, uint32_t(start));
        r->consumed = start;
    } else {
        // The bytes read past the tags come first.
        std::memcpy(r->window, tags.after, tags.after_count);
        r->fill = uint32_t(tags.after_count);
        r->consumed = tags.tag_bytes;
        if (stream_length(s) != 0) r->audio_end = stream_length(s);
    }
    refill(r);

    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(r->decoder);
    config.output_format = r->bits == 24 ? OsselOutputFormat::S24 : OsselOutputFormat::S16;
    ossel_decoder_set_configuration(r->decoder, &config);
    uint8_t init_channels = 0;
    const int32_t header = ossel_decoder_init(r->decoder, r->window + r->start, r->fill - r->start,
                                              &r->sample_rate, &init_channels);
    if (header < 0) return false;
    const OsselStreamInfo info = ossel_decoder_get_stream_info(r->decoder);
    r->adts = info.adts_header_present;
    r->adts_layout = info.adts_layout;
    drop(r, uint64_t(header));
    keep_lookahead(r);
    const uint64_t first = r->consumed + r->start;
    r->configuration = 0;  // ADIF and headerless streams: element order
    if (r->adts && r->fill - r->start >= 4) {
        const uint8_t* h = r->window + r->start;
        std::memcpy(r->first_header, h, 3);
        r->configuration = uint8_t(((h[2] & 1) << 2) | (h[3] >> 6));
    }

    // The first frame that decodes tells the channel count.
    if (!decode_next(r) || r->channels == 0) return false;

    if (size != nullptr) {
        *size = -1;
        if (r->adts) {
            const uint64_t resume = r->consumed;
            const int64_t bytes = adts_pcm_bytes(r, first, info.frame_length);
            if (bytes >= 0 && bytes <= INT32_MAX) *size = int(bytes);
            // Back to where the window stands.
            stream_seek(r->stream, uint32_t(resume + r->fill));
        }
    }
    return true;
}

intptr_t open_reader(InputStream* stream, int* size, int* bps, int* nch, int* srate)
{
    if (stream == nullptr) return 0;
    auto* r = static_cast<ExtendedReader*>(allocate(sizeof(ExtendedReader)));
    if (r == nullptr) {
        stream_close(stream);
        return 0;
    }
    r->stream = stream;
    r->bits = bps != nullptr && *bps == 24 ? 24 : 16;
    r->decoder = ossel_decoder_open();
    r->window = static_cast<uint8_t*>(allocate(WINDOW_BYTES + INPUT_PADDING));
    int known_size = -1;
    if (r->decoder == nullptr || r->window == nullptr || !start_reader(r, &known_size)) {
        free_reader(r);
        return 0;
    }
    if (size != nullptr) *size = known_size;
    if (bps != nullptr) *bps = r->bits;
    if (nch != nullptr) *nch = r->channels;
    if (srate != nullptr) *srate = int(r->sample_rate);
    EnterCriticalSection(&readers.section);
    // Handles count up from 1 (wrapping past the largest to 1 again), so a closed
    // handle does not come to name a later reader.
    readers.last_handle = readers.last_handle == INTPTR_MAX ? 1 : readers.last_handle + 1;
    r->handle = readers.last_handle;
    r->next = readers.first;
    readers.first = r;
    LeaveCriticalSection(&readers.section);
    return r->handle;
}

}  // namespace

extern "C" intptr_t __cdecl winampGetExtendedRead_open(const char* file, int* size, int* bps,
                                                       int* nch, int* srate)
{
    return file != nullptr ? open_reader(stream_open(file), size, bps, nch, srate) : 0;
}

extern "C" intptr_t __cdecl winampGetExtendedRead_openW(const wchar_t* file, int* size, int* bps,
                                                        int* nch, int* srate)
{
    return file != nullptr ? open_reader(stream_open_wide(file), size, bps, nch, srate) : 0;
}

extern "C" intptr_t __cdecl winampGetExtendedRead_getData(intptr_t handle, char* dest, int len,
                                                          int* killswitch)
{
    ExtendedReader* r = find_reader(handle);
    if (r == nullptr || dest == nullptr || len < 1) return 0;
    const auto want = uint32_t(len);
    uint32_t copied = 0;
    while (copied < want) {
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
    return intptr_t(copied);
}

extern "C" void __cdecl winampGetExtendedRead_close(intptr_t handle)
{
    EnterCriticalSection(&readers.section);
    ExtendedReader** link = &readers.first;
    while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
    ExtendedReader* r = *link;
    if (r != nullptr) *link = r->next;
    LeaveCriticalSection(&readers.section);
    free_reader(r);
}
