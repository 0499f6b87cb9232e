#include "plugin/playback/playback_thread.h"

#include <cstring>

#include "plugin/input/input_stream.h"
#include "plugin/input/radio/station_title.h"
#include "plugin/module/messages.h"
#include "plugin/module/module.h"
#include "plugin/playback/playback_state.h"
#include "plugin/settings/settings.h"

namespace {

// Grows a buffer of the private heap to at least bytes (new bytes zeroed); false when
// the heap cannot provide it (the buffer stays as it was).
bool grow(uint8_t** buffer, uint32_t* capacity, uint32_t bytes)
{
    if (*capacity >= bytes) return true;
    void* p = *buffer == nullptr ? HeapAlloc(playback.heap, HEAP_ZERO_MEMORY, bytes)
                                 : HeapReAlloc(playback.heap, HEAP_ZERO_MEMORY, *buffer, bytes);
    if (p == nullptr) return false;
    *buffer = static_cast<uint8_t*>(p);
    *capacity = bytes;
    return true;
}

// Byte positions the decoder's syncword search covers.
constexpr uint32_t SYNC_SEARCH_BYTES = 768;

// Whether a failed frame is only the end of the input: trailing bytes with no frame in
// them (an ID3v1 tag, padding) that the syncword search covered whole, or a last frame
// cut short by the end of the data (a truncated file, a stream that stopped).
bool is_end_of_data(uint8_t error, uint32_t remaining, bool input_ended)
{
    if (!input_ended) return false;
    if (error == OsselError::NO_SYNCWORD) return remaining <= SYNC_SEARCH_BYTES;
    return error == OsselError::DATA_EXHAUSTED;
}

// Shows a failed frame's error and ends the input; reorders the channels of a good one.
// remaining is the bytes the decoder was given; input_ended says they are the input's last.
void after_decode(const OsselFrameInfo& fi, uint32_t remaining, bool input_ended)
{
    if (fi.error != 0) {
        // A stop under way shows nothing: the user is done with this playback.
        if (!is_end_of_data(fi.error, remaining, input_ended) && playback.stop_request == 0) {
            show_message(nullptr, ossel_error_message(fi.error), CAPTION_ERROR, MB_OK);
        }
        playback.end_of_stream = 1;
    }
    // A frame that takes no bytes would be decoded again and again.
    if (fi.bytes_consumed == 0) playback.end_of_stream = 1;
    if (playback.samples != nullptr && fi.samples > 0 && playback.reorder_channels > 0 &&
        fi.channels == playback.reorder_channels) {
        reorder_channels(playback.samples, fi.samples / fi.channels, fi.channels,
                         playback.bits_per_sample == 16 ? 2 : 4, playback.channel_order);
    }
}

// Makes the reach readable from the next frame on. When fewer bytes than the reach are
// left there, reads on: at least up to the reach (fewer only at the end of the input),
// and beyond it, up to the window's capacity, as far as the stream holds bytes already,
// which come without a wait (a live stream is never waited on for more than the reach).
// The unread bytes move to the window's front first when the reach does not fit behind
// them, and the bytes they leave are zeroed.
void top_up_window()
{
    uint8_t* w = playback.frame_window;
    const uint32_t reach = playback.window_reach;
    uint32_t fill = playback.window_fill;
    uint32_t used = playback.window_used < fill ? playback.window_used : fill;
    const uint32_t unread = fill - used;
    if (unread >= reach) return;
    if (playback.window_capacity - used < reach) {
        std::memmove(w, w + used, unread);
        std::memset(w + unread, 0, fill - unread);
        fill = unread;
        used = 0;
    }
    const uint32_t room = playback.window_capacity - fill;
    const uint32_t least = reach - unread;
    const auto buffered = uint32_t(stream_buffered(playback.stream));
    uint32_t want = buffered > least ? (buffered < room ? buffered : room) : least;
    want = window_read_limit(playback.consumed + unread, want);
    const int got = want > 0 ? stream_read(playback.stream, w + fill, int(want)) : 0;
    if (got > 0) fill += uint32_t(got);
    playback.window_fill = fill;
    playback.window_used = used;
}

// reorder_channels over samples of one type: each frame's samples are copied aside and
// put back in output order (from[i]: the decoder channel of output channel i).
template <typename Sample>
void reorder_frames(Sample* p, uint32_t frames, int channels, const uint8_t* from)
{
    Sample frame[OSSEL_MAX_CHANNELS];
    for (uint32_t f = 0; f < frames; ++f, p += channels) {
        for (int i = 0; i < channels; ++i) frame[i] = p[i];
        for (int i = 0; i < channels; ++i) p[i] = frame[from[i]];
    }
}

void no_frame()
{
    playback.frame_info = OsselFrameInfo{};
    playback.samples = nullptr;
    playback.end_of_stream = 1;
}

void post_end_of_stream()
{
    PostMessageA(input_module.host_window, END_OF_STREAM_MESSAGE, 0, 0);
}

// A station's song title changed: the title query now gives the new one, and the host is
// asked (posted, never sent: the host's thread may be waiting for this one) to read it.
void publish_title_change()
{
    const uint32_t changes = playback.stream->title_changes;
    if (changes == playback.title_changes_seen) return;
    playback.title_changes_seen = changes;
    station_title_set(playback.stream);
    PostMessageA(input_module.host_window, WM_USER, 0, TITLE_UPDATE_REQUEST);
}

}  // namespace

uint32_t fill_window(uint32_t fill)
{
    uint8_t* w = playback.frame_window;
    const uint32_t want = fill < playback.window_reach ? playback.window_reach - fill : 0;
    const int got = stream_read(playback.stream, w + fill,
                                int(window_read_limit(playback.consumed + fill, want)));
    if (got > 0) fill += uint32_t(got);
    std::memset(w + fill, 0, playback.window_capacity + INPUT_PADDING - fill);
    return fill;
}

uint32_t window_read_limit(uint32_t offset, uint32_t n)
{
    if (playback.stream == nullptr || playback.stream->is_http) return n;
    const uint32_t end = playback.input_length;
    if (offset >= end) return 0;
    return end - offset < n ? end - offset : n;
}

int seek_table_index(int time_ms, int seek_count)
{
    if (seek_count <= 0) return -1;
    const int index = int(time_ms * 0.001 + 0.5);
    if (index < 0) return 0;
    return index >= seek_count ? seek_count - 1 : index;
}

void convert_wide_samples(const int32_t* words, uint32_t n, int bits, uint8_t* pack, uint8_t* vis)
{
    for (uint32_t i = 0; i < n; ++i) {
        const auto w = uint32_t(words[i]);
        if (bits == 24) {
            pack[3 * i] = uint8_t(w);
            pack[3 * i + 1] = uint8_t(w >> 8);
            pack[3 * i + 2] = uint8_t(w >> 16);
            vis[i] = uint8_t((w >> 16) ^ 0x80);
        } else {
            vis[i] = uint8_t((w >> 24) ^ 0x80);
        }
    }
}

void reorder_channels(void* samples, uint32_t frames, int channels, int bytes_per_sample,
                      const uint8_t* order)
{
    if (channels < 2 || channels > OSSEL_MAX_CHANNELS) return;
    uint8_t from[OSSEL_MAX_CHANNELS];
    for (int i = 0; i < channels; ++i) from[i] = order[i] < channels ? order[i] : uint8_t(i);
    if (bytes_per_sample == 2) {
        reorder_frames(static_cast<int16_t*>(samples), frames, channels, from);
    } else if (bytes_per_sample == 4) {
        reorder_frames(static_cast<int32_t*>(samples), frames, channels, from);
    }
}

int bitrate_display_kbps(uint64_t bytes, uint32_t frames)
{
    if (frames == 0) return 0;
    const double bits_per_second = double(bytes) * 8 / (frames * BITRATE_FRAME_SECONDS);
    return int(uint64_t(bits_per_second) / 1000);
}

uint32_t next_frame_offset(const uint8_t* frame, uint32_t valid, uint32_t bytes_consumed, bool adts,
                           uint8_t layout)
{
    if (!adts) return bytes_consumed;
    return ossel_adts_next_frame_offset(frame, valid, bytes_consumed, layout);
}

int output_room_needed(int bits_per_sample, int channels, bool dsp)
{
    const int need = bits_per_sample / 8 * channels * FRAME_SAMPLES;
    return dsp ? 2 * need : need;
}

int frame_advance_ms(uint32_t sample_rate)
{
    return sample_rate == 0 ? 0 : int(1024000 / sample_rate);
}

int prepare_wide_samples()
{
    const uint32_t n = playback.frame_info.samples;
    if (n == 0 || playback.samples == nullptr) return 0;
    if (!grow(&playback.vis_buffer, &playback.vis_capacity, n) ||
        (playback.bits_per_sample == 24 &&
         !grow(&playback.pack_buffer, &playback.pack_capacity, 3 * n))) {
        show_memory_error(TEXT_GROWTH_FAILED);
        return -1;
    }
    convert_wide_samples(static_cast<const int32_t*>(playback.samples), n, playback.bits_per_sample,
                         playback.pack_buffer, playback.vis_buffer);
    return 0;
}

int decode_memory_frame()
{
    if (playback.image_offset >= playback.input_length) {
        no_frame();
        return 0;
    }
    const uint8_t* frame = playback.memory_image + playback.image_offset;
    const uint32_t remaining = playback.input_length - playback.image_offset;
    playback.samples =
        ossel_decoder_decode(playback.decoder, &playback.frame_info, frame, remaining);
    after_decode(playback.frame_info, remaining, true);
    if (playback.bits_per_sample >= 24 && prepare_wide_samples() == -1) return -1;
    const uint32_t taken =
        next_frame_offset(frame, playback.input_length - playback.image_offset,
                          playback.frame_info.bytes_consumed, playback.adts, playback.adts_layout);
    playback.image_offset += taken;
    if (playback.image_offset >= playback.input_length) playback.end_of_stream = 1;
    return int(taken);
}

int decode_stream_frame()
{
    top_up_window();
    const uint32_t unread = playback.window_fill - playback.window_used;
    if (unread == 0) {
        // Nothing more arrived: the end of an input whose length is unknown, or of one
        // that ended early.
        no_frame();
        return 0;
    }
    const uint8_t* frame = playback.frame_window + playback.window_used;
    playback.samples = ossel_decoder_decode(playback.decoder, &playback.frame_info, frame, unread);
    // Fewer bytes than the reach are left only when the stream could give no more: they
    // are the input's last.
    after_decode(playback.frame_info, unread, unread < playback.window_reach);
    if (playback.bits_per_sample >= 24 && prepare_wide_samples() == -1) return -1;
    const uint32_t taken = next_frame_offset(frame, unread, playback.frame_info.bytes_consumed,
                                             playback.adts, playback.adts_layout);
    playback.window_used += taken;
    playback.consumed += taken;
    if (playback.input_length > 0 && playback.consumed >= playback.input_length) {
        playback.end_of_stream = 1;
    }
    return int(taken);
}

int seek_to(int time_ms)
{
    const int index = seek_table_index(time_ms, playback.seek_count);
    if (index < 0) return -1;
    const uint32_t offset = playback.seek_table[index];
    if (playback.memory_mode) {
        playback.image_offset = offset;
    } else {
        stream_seek(playback.stream, offset);
        playback.consumed = offset;
        playback.window_used = 0;
        playback.window_fill = fill_window(0);
    }
    return index * 1000;
}

DWORD WINAPI playback_thread(LPVOID stop_request)
{
    auto* stop = static_cast<std::atomic<int>*>(stop_request);
    const OutputModule* out = input_module.output;
    const InputModule& host = input_module;
    // The queue that lets stop end a message box of this thread (see stop_playback).
    MSG message;
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // end_of_stream is as the start left it: a first frame that failed there has had its
    // box and is not decoded again.
    uint64_t bytes = 0;
    uint32_t frames = 0;
    int cadence = 0;
    bool draining = false;
    const int channels = playback.info.channels;
    const auto rate = uint32_t(playback.info.sample_rate);

    while (*stop == 0) {
        const int request = playback.seek_request_ms.exchange(-1);
        if (request != -1 && playback.seek_count > 0) {
            const int t = request - request % 1000;
            out->out_flush(playback.decode_position_ms);
            const int reached = seek_to(t);
            if (reached >= 0) playback.decode_position_ms = reached;
            bytes = 0;
            frames = 0;
            cadence = 0;
        }
        if (draining) {
            out->out_free_space();
            if (out->out_busy() == 0) {
                post_end_of_stream();
                return 0;
            }
            Sleep(POLL_SLEEP_MS);
            continue;
        }
        const bool dsp =
            playback.bits_per_sample == 16 && host.dsp_active != nullptr && host.dsp_active() != 0;
        if (out->out_free_space() < output_room_needed(playback.bits_per_sample, channels, dsp)) {
            Sleep(POLL_SLEEP_MS);
            continue;
        }
        if (playback.end_of_stream) {
            draining = true;
            continue;
        }
        const int r = playback.memory_mode ? decode_memory_frame() : decode_stream_frame();
        if (r == -1) {
            post_end_of_stream();
            return DWORD(-1);
        }
        if (playback.station) publish_title_change();
        bytes += uint32_t(r);
        frames += 1;
        cadence += 1;
        // A station that names no bitrate shows the measured one.
        const bool measured = settings.vbr_display != 0 ||
                              (playback.station && playback.stream->icy_bitrate_kbps == 0);
        if (measured && cadence == BITRATE_DISPLAY_FRAMES) {
            if (host.show_stream_info != nullptr) {
                host.show_stream_info(bitrate_display_kbps(bytes, frames), int(rate / 1000),
                                      channels, 1);
            }
            cadence = 0;
        }
        const OsselFrameInfo& fi = playback.frame_info;
        if (*stop != 0 || fi.samples == 0 || playback.samples == nullptr) continue;

        const int position = playback.decode_position_ms;
        void* vis_samples = playback.bits_per_sample == 16 ? playback.samples : playback.vis_buffer;
        const int vis_bits = playback.bits_per_sample == 16 ? 16 : 8;
        if (host.spectrum_add_pcm != nullptr) {
            host.spectrum_add_pcm(vis_samples, channels, vis_bits, position);
        }
        if (host.vis_add_pcm != nullptr)
            host.vis_add_pcm(vis_samples, channels, vis_bits, position);
        playback.decode_position_ms = position + frame_advance_ms(rate);

        int length = 0;
        if (playback.bits_per_sample == 16 && host.dsp_active != nullptr &&
            host.dsp_active() != 0 && host.dsp_process != nullptr && fi.channels > 0) {
            const int per_channel = int(fi.samples / fi.channels);
            int n = host.dsp_process(static_cast<short*>(playback.samples), per_channel, 2,
                                     fi.channels, int(rate));
            // The decoder's buffer holds twice a frame of 16-bit samples, no more.
            if (n < 0) n = 0;
            if (n > 2 * per_channel) n = 2 * per_channel;
            length = n * 16 * fi.channels / 8;
        } else {
            length = int(uint32_t(playback.bits_per_sample) * fi.samples / 8);
        }
        char* output = playback.bits_per_sample == 24
                           ? reinterpret_cast<char*>(playback.pack_buffer)
                           : static_cast<char*>(playback.samples);
        out->out_write(output, length);
    }
    seek_table_free(&playback.seek_table, &playback.seek_count);
    return 0;
}
