#include "plugin/playback/playback_thread.h"

#include <atomic>
#include <cstring>

#include "plugin/input/input_stream.h"
#include "plugin/input/radio/station_title.h"
#include "plugin/module/host_record.h"
#include "plugin/playback/background_scan.h"
#include "plugin/playback/playback_state.h"
#include "plugin/scanner/scanner.h"

namespace {

// Grows a buffer of the heap to at least bytes (new bytes zeroed); false when the heap
// cannot provide it (the buffer stays as it was).
bool grow(HANDLE heap, uint8_t** buffer, uint32_t* capacity, uint32_t bytes)
{
    if (*capacity >= bytes) return true;
    void* p = *buffer == nullptr ? HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes)
                                 : HeapReAlloc(heap, HEAP_ZERO_MEMORY, *buffer, bytes);
    if (p == nullptr) return false;
    *buffer = static_cast<uint8_t*>(p);
    *capacity = bytes;
    return true;
}

// Shows a failed frame's error and ends the input. The frame had remaining bytes from
// frame on; input_ended says they are the input's last.
void after_decode(const OsselFrameInfo& fi, const uint8_t* frame, uint32_t remaining,
                  bool input_ended)
{
    if (fi.error != OsselError::NONE) {
        if (!failure_is_end_of_data(playback.rules, fi.error, frame, remaining, input_ended)) {
            playback.frame_error = fi.error;
        }
        playback.end_of_stream = 1;
    }
    // A frame that takes no bytes would be decoded again and again.
    if (fi.bytes_consumed == 0) playback.end_of_stream = 1;
}

// Whether the ADTS frame at frame names another sampling rate or channel configuration
// than the stream's frames so far (those of the rules' first header), and the frame after
// it agrees (or the data ends with it): the stream's format changes there. A damaged
// header alone is no change; it fails as a frame.
bool format_changes_at(const uint8_t* frame, uint32_t valid)
{
    if (playback.rules.type != HEADER_ADTS || valid < OSSEL_ADTS_HEADER_BYTES ||
        !ossel_adts_sync_at(frame, valid)) {
        return false;
    }
    if (adts_same_format(frame, playback.rules.first)) return false;
    const uint32_t length = ossel_adts_frame_length(frame, valid, playback.rules.layout);
    if (length < OSSEL_ADTS_HEADER_BYTES || length > valid) return false;
    if (length == valid) return true;
    const uint8_t* next = frame + length;
    return valid - length >= OSSEL_ADTS_HEADER_BYTES && ossel_adts_sync_at(next, valid - length) &&
           adts_same_format(next, frame);
}

// The highest core rate that comes with SBR: HE-AAC's output is at most 48 kHz.
constexpr uint32_t SBR_CORE_RATE_LIMIT = 24000;

// Whether the ADTS frame at frame begins SBR in an LC stream the decoder decoded without it
// so far (a station that goes on in HE-AAC with the same core header): the output's rate,
// and a mono core's channel count, double there. Told by decoding the frame through a fresh
// handle, for streams whose core could carry SBR only (LC, the one core implicit SBR comes
// with, at up to SBR_CORE_RATE_LIMIT): about four times a mono 22 kHz frame's decoding.
bool sbr_begins_at(const uint8_t* frame, uint32_t valid)
{
    if (playback.rules.type != HEADER_ADTS) return false;
    const OsselStreamInfo info = ossel_decoder_get_stream_info(playback.decoder);
    // A handle's first frame decides for itself.
    if (info.frame == 0 || info.sbr_present != 0 || info.object_type != OsselObjectType::LC ||
        info.sf_index >= 12 || ossel_sample_rates[info.sf_index] > SBR_CORE_RATE_LIMIT) {
        return false;
    }
    return scanner_probe_sbr(frame, valid).sbr_present;
}

// Whether the stream's format changes at the frame: its header's rate or channels, or SBR
// beginning with the same header.
bool stream_changes_at(const uint8_t* frame, uint32_t valid)
{
    return format_changes_at(frame, valid) || sbr_begins_at(frame, valid);
}

// The frame step met a change of format: nothing is decoded, the thread reopens.
int stop_at_format_change()
{
    playback.frame_info = OsselFrameInfo{};
    playback.samples = nullptr;
    playback.format_changed = 1;
    return 0;
}

void no_frame()
{
    playback.frame_info = OsselFrameInfo{};
    playback.samples = nullptr;
    playback.end_of_stream = 1;
}

// The scan of an HTTP stream that was still under way at the start has ended: its length
// is the playback's now, and the host is shown its bitrate (unless the running one is).
void take_late_scan(int channels, uint32_t rate)
{
    AacFileInfo scanned{};
    if (playback.scan_taken || !background_scan_result(playback.scan, &scanned, nullptr)) return;
    playback.scan_taken = 1;
    if (scanned.sample_rate == 0) return;  // the scan failed: nothing learnt
    std::atomic_ref<int32_t>(playback.info.length_ms).store(scanned.length_ms);
    playback.info.bitrate = scanned.bitrate;
    const InputModule& host = input_module;
    if (host.show_stream_info != nullptr) {
        host.show_stream_info(scanned.bitrate / 1000, int(rate / 1000), channels, 1);
    }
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

void report_frame_error(bool out_of_memory)
{
    const OsselError code = playback.frame_error;
    playback.frame_error = OsselError::NONE;
    const PlaybackErrorReport report = playback.options.report;
    // A stop under way shows nothing: the user is done with this playback.
    if (report == nullptr || playback.stop_request != 0) return;
    if (code != OsselError::NONE) report(PlaybackError::DECODER, code);
    if (out_of_memory) report(PlaybackError::NO_MEMORY, OsselError::NONE);
}

int seek_table_index(int time_ms, int seek_count, int frame_samples)
{
    if (seek_count <= 0) return -1;
    // An HE-AAC entry is two seconds apart (less 0.2 % at 44.1 kHz): the nearest one.
    const double seconds_per_entry = double(frame_samples) / FRAME_SAMPLES;
    const int index = int(time_ms * 0.001 / seconds_per_entry + 0.5);
    if (index < 0) return 0;
    return index >= seek_count ? seek_count - 1 : index;
}

int seek_entry_ms(int index, int frame_samples, uint32_t sample_rate)
{
    if (frame_samples == FRAME_SAMPLES || sample_rate == 0) return index * 1000;
    return int(int64_t(index) * SEEK_POINT_INTERVAL * frame_samples * 1000 / sample_rate);
}

int playback_frame_samples(const OsselStreamInfo& info)
{
    return info.sbr_present ? HE_AAC_FRAME_SAMPLES : FRAME_SAMPLES;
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

int bitrate_display_kbps(uint64_t bytes, uint32_t frames, int frame_samples)
{
    if (frames == 0) return 0;
    const double frame_seconds = BITRATE_FRAME_SECONDS * frame_samples / FRAME_SAMPLES;
    const double bits_per_second = double(bytes) * 8 / (frames * frame_seconds);
    return int(uint64_t(bits_per_second) / 1000);
}

int output_room_needed(int bits_per_sample, int channels, bool dsp, int frame_samples)
{
    const int need = bits_per_sample / 8 * channels * frame_samples;
    return dsp ? 2 * need : need;
}

int frame_advance_ms(uint32_t sample_rate, int frame_samples)
{
    return sample_rate == 0 ? 0 : int(uint32_t(frame_samples) * 1000 / sample_rate);
}

bool pack_wide_samples(PcmPacking* pcm, HANDLE heap, const void* words, uint32_t n, int bits)
{
    if (n == 0 || words == nullptr) return true;
    if (!grow(heap, &pcm->vis_buffer, &pcm->vis_capacity, n) ||
        (bits == 24 && !grow(heap, &pcm->pack_buffer, &pcm->pack_capacity, 3 * n))) {
        return false;
    }
    convert_wide_samples(static_cast<const int32_t*>(words), n, bits, pcm->pack_buffer,
                         pcm->vis_buffer);
    return true;
}

int prepare_wide_samples()
{
    return pack_wide_samples(&playback, playback.heap, playback.samples,
                             playback.frame_info.samples, playback.bits_per_sample)
               ? 0
               : -1;
}

int decode_memory_frame()
{
    FrameWindow& w = playback.window;
    if (w.start >= w.fill) {
        no_frame();
        return 0;
    }
    const uint8_t* frame = frame_window_next(w);
    const uint32_t remaining = frame_window_valid(w);
    if (stream_changes_at(frame, remaining)) return stop_at_format_change();
    playback.samples =
        ossel_decoder_decode(playback.decoder, &playback.frame_info, frame, remaining);
    after_decode(playback.frame_info, frame, remaining, true);
    if (playback.bits_per_sample >= 24 && prepare_wide_samples() == -1) return -1;
    const uint32_t taken =
        next_frame_offset(playback.rules, frame, remaining, playback.frame_info.bytes_consumed);
    frame_window_advance(&w, taken);
    if (w.start >= w.fill) playback.end_of_stream = 1;
    return int(taken);
}

int decode_stream_frame()
{
    FrameWindow& w = playback.window;
    frame_window_top_up(&w);
    const uint32_t unread = frame_window_valid(w);
    if (unread == 0) {
        // Nothing more arrived: the end of an input whose length is unknown, or of one
        // that ended early.
        no_frame();
        return 0;
    }
    const uint8_t* frame = frame_window_next(w);
    if (stream_changes_at(frame, unread)) return stop_at_format_change();
    playback.samples = ossel_decoder_decode(playback.decoder, &playback.frame_info, frame, unread);
    // Fewer bytes than the reach are left only when the stream could give no more: they
    // are the input's last.
    after_decode(playback.frame_info, frame, unread, unread < w.reach);
    if (playback.bits_per_sample >= 24 && prepare_wide_samples() == -1) return -1;
    const uint32_t taken =
        next_frame_offset(playback.rules, frame, unread, playback.frame_info.bytes_consumed);
    frame_window_advance(&w, taken);
    if (playback.input_length > 0 && frame_window_offset(w) >= playback.input_length) {
        playback.end_of_stream = 1;
    }
    return int(taken);
}

namespace {

// Decodes the frames from the window's position up to the seek entry at offset, their
// samples dropped: the decoder, reset, then meets the entry's frame with the overlap and
// filter histories of its true predecessors. Ends early at a frame that fails, takes no
// bytes or has another format than the decoder's (the entry is then reached directly).
// Returns whether the window stands at the entry.
bool preroll_to(uint32_t offset)
{
    FrameWindow& w = playback.window;
    for (int n = 0; n < SEEK_PREROLL_FRAMES && frame_window_offset(w) < offset; ++n) {
        if (!playback.memory_mode) frame_window_top_up(&w);
        const uint32_t valid = frame_window_valid(w);
        if (valid == 0) return false;
        const uint8_t* frame = frame_window_next(w);
        if (stream_changes_at(frame, valid)) return false;
        OsselFrameInfo fi{};
        ossel_decoder_decode(playback.decoder, &fi, frame, valid);
        if (fi.error != OsselError::NONE || fi.bytes_consumed == 0) return false;
        frame_window_advance(&w,
                             next_frame_offset(playback.rules, frame, valid, fi.bytes_consumed));
    }
    return frame_window_offset(w) == offset;
}

// Moves the window to the input offset (an ADTS frame's start).
void move_window_to(uint32_t offset)
{
    FrameWindow& w = playback.window;
    if (playback.memory_mode) {
        w.start = offset < w.fill ? offset : w.fill;
    } else {
        stream_seek(playback.stream, offset);
        frame_window_restart(&w, offset);
    }
}

}  // namespace

int seek_to(int time_ms)
{
    const int frame_samples = playback.frame_samples;
    const int index = seek_table_index(time_ms, playback.seek_count, frame_samples);
    if (index < 0) return -1;
    const SeekPoint point = playback.seek_table[index];
    // The entry's frame does not follow the last one decoded: the decoder starts over,
    // keeping the stream's SBR header so the high band comes back at once, and decodes the
    // frames before the entry without giving their samples.
    move_window_to(point.preroll_offset);
    ossel_decoder_reset(playback.decoder);
    if (point.preroll_offset != point.offset && !preroll_to(point.offset)) {
        move_window_to(point.offset);
    }
    return seek_entry_ms(index, frame_samples, uint32_t(playback.info.sample_rate));
}

DWORD WINAPI playback_thread(LPVOID control)
{
    const std::atomic<int>* stop = &static_cast<PlaybackControl*>(control)->stop_request;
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
    int channels = playback.info.channels;
    auto rate = uint32_t(playback.info.sample_rate);
    if (playback.memory_mode) complete_memory_image();

    while (*stop == 0) {
        const int request = playback.seek_request_ms.exchange(-1);
        if (request != -1 && playback.seek_count > 0) {
            const int t = request - request % 1000;
            out->out_flush(playback.decode_position_ms);
            const int reached = seek_to(t);
            if (reached >= 0) {
                playback.decode_position_ms = reached;
                // A seek while the output drained the stream's end plays on from the entry.
                playback.end_of_stream = 0;
                draining = false;
            }
            bytes = 0;
            frames = 0;
            cadence = 0;
        }
        if (playback.scan != nullptr && !playback.scan_taken) take_late_scan(channels, rate);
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
        if (out->out_free_space() <
            output_room_needed(playback.bits_per_sample, channels, dsp, playback.frame_samples)) {
            Sleep(POLL_SLEEP_MS);
            continue;
        }
        if (playback.end_of_stream) {
            draining = true;
            continue;
        }
        const int r = playback.memory_mode ? decode_memory_frame() : decode_stream_frame();
        report_frame_error(r == -1);
        if (r == -1) {
            post_end_of_stream();
            return DWORD(-1);
        }
        if (playback.format_changed) {
            // The stream goes on at another rate or channel count: what is buffered plays
            // out, and the output opens again at the new format.
            playback.format_changed = 0;
            if (!reopen_at_new_format(stop)) {
                if (*stop == 0) post_end_of_stream();
                return *stop == 0 ? DWORD(-1) : 0;
            }
            channels = playback.info.channels;
            rate = uint32_t(playback.info.sample_rate);
            bytes = 0;
            frames = 0;
            cadence = 0;
            continue;
        }
        if (playback.station) publish_title_change();
        bytes += uint32_t(r);
        frames += 1;
        cadence += 1;
        // A station that names no bitrate shows the measured one.
        const std::atomic<int>* vbr = playback.options.vbr_display;
        const bool measured = (vbr != nullptr && *vbr != 0) ||
                              (playback.station && playback.stream->icy_bitrate_kbps == 0);
        if (measured && cadence == BITRATE_DISPLAY_FRAMES) {
            if (host.show_stream_info != nullptr) {
                host.show_stream_info(bitrate_display_kbps(bytes, frames, playback.frame_samples),
                                      int(rate / 1000), channels, 1);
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
        playback.decode_position_ms = position + frame_advance_ms(rate, playback.frame_samples);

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
