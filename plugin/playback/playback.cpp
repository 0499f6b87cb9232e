#include "plugin/playback/playback.h"

#include <cstring>
#include <mutex>

#include "plugin/input/input_stream.h"
#include "plugin/input/radio/station_title.h"
#include "plugin/input/stream_tags.h"
#include "plugin/module/messages.h"
#include "plugin/module/module.h"
#include "plugin/playback/playback_state.h"
#include "plugin/playback/playback_thread.h"
#include "plugin/settings/settings.h"

namespace {

// How often stop repeats its WM_QUIT to the playback thread while waiting for it.
constexpr DWORD STOP_POLL_MS = 5;

void show_open_error()
{
    show_message(input_module.host_window, "Error opening input file\n", CAPTION_ERROR, MB_OK);
}

// Whether the memory image can hold the opened input: its length is known (an HTTP body
// without one may never end) and no larger than MEMORY_IMAGE_LIMIT.
bool image_holds(const InputStream* s)
{
    const uint32_t length = stream_length(s);
    if (s->is_http && length == 0) return false;
    return length <= MEMORY_IMAGE_LIMIT;
}

// Reads the whole input into the memory image; false (after the memory box) when the
// image cannot be allocated.
bool read_whole_input()
{
    InputStream* s = playback.stream;
    const uint32_t announced = stream_length(s);
    playback.memory_image = static_cast<uint8_t*>(
        HeapAlloc(playback.heap, HEAP_ZERO_MEMORY, SIZE_T(announced) + INPUT_PADDING));
    if (playback.memory_image == nullptr) {
        show_memory_error(TEXT_ALLOCATION_FAILED);
        return false;
    }
    const int got = announced > 0 ? stream_read(s, playback.memory_image, int(announced)) : 0;
    // A body that ends early plays as far as it came.
    playback.input_length = got > 0 ? uint32_t(got) : 0;
    return true;
}

// Grows the reach to a frame of the stream's channel count, and the window with it;
// false (after the memory box) when it cannot grow.
bool fit_window(int channels)
{
    const uint32_t need = channels > 0 ? CHANNEL_FRAME_BYTES * uint32_t(channels) : 0;
    if (need <= playback.window_reach) return true;
    void* p = HeapReAlloc(playback.heap, HEAP_ZERO_MEMORY, playback.frame_window,
                          SIZE_T(WINDOW_REACHES) * need + INPUT_PADDING);
    if (p == nullptr) {
        show_memory_error(TEXT_ALLOCATION_FAILED);
        return false;
    }
    const bool was_full = playback.window_fill == playback.window_reach;
    playback.frame_window = static_cast<uint8_t*>(p);
    playback.window_capacity = WINDOW_REACHES * need;
    playback.window_reach = need;
    if (was_full) playback.window_fill = fill_window(playback.window_fill);
    return true;
}

// The channel configuration of the ADTS header at frame (0 when there is none).
int adts_channel_configuration(const uint8_t* frame, uint32_t valid)
{
    if (valid < 4) return 0;
    return ((frame[2] & 1) << 2) | (frame[3] >> 6);
}

// Opens and initialises the decoder on the first bytes; false (after the box where one
// is due) when it cannot.
bool open_decoder(const uint8_t* first, uint32_t valid, int32_t* header_bytes)
{
    playback.decoder = ossel_decoder_open();
    if (playback.decoder == nullptr) return false;
    uint32_t rate = 0;
    uint8_t channels = 0;
    const int32_t r = ossel_decoder_init(playback.decoder, first, valid, &rate, &channels);
    playback.init_sample_rate = rate;
    playback.init_channels = channels;
    if (r < 0) {
        show_open_error();
        return false;
    }
    const OsselStreamInfo info = ossel_decoder_get_stream_info(playback.decoder);
    playback.adts = info.adts_header_present;
    playback.adts_layout = info.adts_layout;
    if (info.adts_header_present) {
        playback.channel_configuration = adts_channel_configuration(first, valid);
    } else if (info.adif_header_present) {
        playback.channel_configuration = 0;  // a program config element: element order
    } else {
        playback.channel_configuration =
            ossel_decoder_get_configuration(playback.decoder)->channel_configuration;
    }
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(playback.decoder);
    config.output_format = uint8_t(settings.resolution_index + 1);
    ossel_decoder_set_configuration(playback.decoder, &config);
    *header_bytes = r;
    return true;
}

// Sets up the speaker order for the channel count of the first frame.
void choose_channel_order(int channels)
{
    playback.reorder_channels = 0;
    if (channels < 3 || channels > OSSEL_MAX_CHANNELS) return;
    const uint32_t mask = ossel_speaker_order(uint8_t(playback.channel_configuration),
                                              uint8_t(channels), playback.channel_order);
    if (mask != 0) playback.reorder_channels = channels;
}

// Releases what a start or a playback acquired; every field is emptied.
void release_playback()
{
    ossel_decoder_close(playback.decoder);
    playback.decoder = nullptr;
    stream_close(playback.stream);
    playback.stream = nullptr;
    if (playback.output_open) {
        OutputModule* out = input_module.output;
        if (out != nullptr) out->out_close();
        if (input_module.vis_close != nullptr) input_module.vis_close();
        playback.output_open = 0;
    }
    if (playback.memory_image != nullptr) HeapFree(playback.heap, 0, playback.memory_image);
    playback.memory_image = nullptr;
    seek_table_free(&playback.seek_table, &playback.seek_count);
    playback.samples = nullptr;
    playback.station = 0;
    station_title_clear();
}

// Bytes of a frame's start searched for the first ADTS header of a station's stream (a
// server may start the stream inside a frame): the longest frame and its header.
constexpr uint32_t STATION_SYNC_SEARCH = 8192 + SCAN_ADTS_HEADER_BYTES;

// A station's stream never ends, so it is not scanned: its format comes from the first
// ADTS header of the bytes at hand, its bitrate from icy-br (else that frame's), and it
// has no length (-1) and no seek table.
void read_station_info(const uint8_t* bytes, uint32_t valid)
{
    AacFileInfo& info = playback.info;
    std::memset(&info, 0, sizeof info);
    info.header_type = HEADER_RAW;
    info.length_ms = -1;
    const uint32_t last = valid < STATION_SYNC_SEARCH ? valid : STATION_SYNC_SEARCH;
    for (uint32_t i = 0; i + SCAN_ADTS_HEADER_BYTES <= last; ++i) {
        if (!scanner_adts_sync(bytes + i)) continue;
        const uint32_t index = scanner_read_first_adts_header(bytes + i, &info);
        info.sample_rate = scanner_rate_of_index(index);
        const uint32_t frame = scanner_adts_frame_length(bytes + i, true, false);
        info.bitrate = scanner_bitrate(info.sample_rate, frame);
        break;
    }
    if (playback.stream->icy_bitrate_kbps > 0)
        info.bitrate = playback.stream->icy_bitrate_kbps * 1000;
}

// Whether an ADTS frame starts at offset i of the window: a syncword whose frame ends on
// the next syncword (or past the window's valid bytes).
bool frame_starts_at(const uint8_t* w, uint32_t fill, uint32_t i)
{
    if (i + SCAN_ADTS_HEADER_BYTES > fill || !scanner_adts_sync(w + i)) return false;
    const uint32_t length = scanner_adts_frame_length(w + i, true, false);
    if (length < SCAN_ADTS_HEADER_BYTES) return false;
    if (i + length + 2 > fill) return true;
    return scanner_adts_sync(w + i + length);
}

// A station's stream starts wherever the server's buffer stood when the listener came,
// mostly inside a frame: the bytes before the first whole ADTS frame of the window are
// dropped (none when the window holds no ADTS frame: the stream is some other kind).
void skip_to_first_frame()
{
    uint8_t* w = playback.frame_window;
    const uint32_t fill = playback.window_fill;
    uint32_t start = 0;
    while (start < fill && !frame_starts_at(w, fill, start)) ++start;
    if (start == 0 || start >= fill) return;
    std::memmove(w, w + start, fill - start);
    playback.consumed += start;
    playback.window_fill = fill_window(fill - start);
}

// Streamed mode over the stream just opened: fills the window, skips a leading ID3v2
// tag, initialises the decoder and decodes the first frame; 0 on success, 1 on failure.
int start_streamed_input(const char* name)
{
    uint8_t* w = playback.frame_window;
    playback.input_length = stream_length(playback.stream);
    playback.consumed = 0;
    playback.window_used = 0;
    playback.window_fill = fill_window(0);

    // The leading ID3v2 tags, read on from the window into the stream as far as they go.
    const bool is_http = playback.stream->is_http != 0;
    const uint64_t tags = stream_leading_tags(playback.stream, w, playback.window_fill).tag_bytes;
    const uint32_t tag = uint32_t(tags < UINT32_MAX ? tags : UINT32_MAX);
    if (!is_http) {
        // A local file's audio ends where its trailing APE and ID3v1 tags begin; the
        // playback reads no further (the window is filled up to there only).
        if (tag < playback.input_length) {
            playback.input_length -= stream_trailing_tag_bytes(playback.stream, tag);
        }
    }
    if (tag > 0 || !is_http) {
        if (is_http) {
            // An HTTP body cannot be moved in: fetch it again and drop the tags' bytes.
            stream_close(playback.stream);
            playback.stream = stream_open_cancellable(name, playback.stop_event);
            if (playback.stream == nullptr) return 1;
            stream_skip(playback.stream, tag);
        } else {
            stream_seek(playback.stream, tag);
        }
        playback.consumed = tag;
        playback.window_fill = fill_window(0);
    }

    if (is_http && playback.stream->station) skip_to_first_frame();
    int32_t r = 0;
    if (!open_decoder(w, playback.window_fill, &r)) return 1;
    if (!fit_window(playback.init_channels)) return 1;
    if (r > 0) {
        // An ADIF header: drop its bytes from the window (and from the stream beyond it).
        playback.consumed += uint32_t(r);
        const auto header = uint32_t(r);
        if (header > playback.window_fill) {
            stream_skip(playback.stream, header - playback.window_fill);
            playback.window_used = playback.window_fill;
        } else {
            playback.window_used = header;
        }
    }
    return decode_stream_frame() == -1 ? 1 : 0;
}

}  // namespace

int open_memory_input(const char* name)
{
    playback.stream = stream_open_cancellable(name, playback.stop_event);
    if (playback.stream == nullptr) return 1;
    if (!image_holds(playback.stream)) {
        // A body of unknown length or one too large to hold plays from the same
        // connection through the window.
        playback.memory_mode = 0;
        return start_streamed_input(name);
    }
    if (!read_whole_input()) return 1;
    // The audio lies between the leading ID3v2 tags and the trailing APE and ID3v1 tags:
    // the bytes behind it are no longer part of the input.
    const uint8_t* image = playback.memory_image;
    playback.image_offset = uint32_t(leading_id3v2_bytes(image, playback.input_length));
    const uint32_t rest = playback.input_length - playback.image_offset;
    const size_t probe = rest < TRAILING_TAG_PROBE_BYTES ? rest : TRAILING_TAG_PROBE_BYTES;
    playback.input_length -=
        uint32_t(trailing_tag_bytes(image + playback.input_length - probe, probe,
                                    playback.input_length, playback.image_offset));
    const uint32_t length = playback.input_length;
    int32_t r = 0;
    if (!open_decoder(playback.memory_image + playback.image_offset, length - playback.image_offset,
                      &r)) {
        return 1;
    }
    playback.image_offset += uint32_t(r);
    if (playback.image_offset > length) playback.image_offset = length;
    return decode_memory_frame() == -1 ? 1 : 0;
}

int open_streamed_input(const char* name)
{
    playback.stream = stream_open_cancellable(name, playback.stop_event);
    if (playback.stream == nullptr) return 1;
    return start_streamed_input(name);
}

namespace {

// Held by start and by stop while they set up or release the playback, so that a stop
// made on another thread while a start is under way (its network waits end at once on
// the stop event) releases only after the start has returned.
std::recursive_mutex control_lock;

int start_steps(char* name)
{
    if (playback.thread != nullptr) stop_playback();
    OutputModule* out = input_module.output;
    if (name == nullptr || std::strlen(name) >= CURRENT_FILE_BYTES || out == nullptr ||
        playback.heap == nullptr || playback.frame_window == nullptr ||
        playback.current_file == nullptr || playback.pack_buffer == nullptr ||
        playback.vis_buffer == nullptr || playback.stop_event == nullptr) {
        return -1;
    }
    playback.bits_per_sample = bits_for_resolution(settings.resolution_index);
    playback.memory_mode = settings.memmap_file != 0;
    playback.end_of_stream = 0;
    playback.reorder_channels = 0;
    playback.adts = 0;
    playback.frame_info = OsselFrameInfo{};
    playback.samples = nullptr;

    const int failed = playback.memory_mode ? open_memory_input(name) : open_streamed_input(name);
    if (failed) {
        release_playback();
        return -1;
    }
    seek_table_free(&playback.seek_table, &playback.seek_count);
    playback.station = playback.stream->is_http && playback.stream->station ? 1 : 0;
    if (playback.station) {
        if (playback.memory_mode) {
            read_station_info(playback.memory_image + playback.image_offset,
                              playback.input_length - playback.image_offset);
        } else {
            read_station_info(playback.frame_window, playback.window_fill);
        }
        // The thread tells the host of a title that came during the start too.
        playback.title_changes_seen = 0;
        station_title_set(playback.stream);
    } else {
        scan_aac_file(name, &playback.info, &playback.seek_table, &playback.seek_count);
    }
    input_module.seekable = !playback.stream->is_http && playback.info.header_type == HEADER_ADTS;
    std::strcpy(playback.current_file, name);

    // The first frame's channel count, or the header's when that frame failed.
    int channels = playback.frame_info.channels;
    if (channels == 0) channels = playback.init_channels;
    choose_channel_order(channels);
    playback.info.channels = channels;
    playback.paused = 0;
    playback.decode_position_ms = 0;
    playback.seek_request_ms = -1;
    playback.info.sample_rate = int32_t(playback.init_sample_rate);

    const int rate = playback.info.sample_rate;
    const int latency = out->out_open(rate, channels, playback.bits_per_sample, -1, -1);
    if (latency < 0) {
        release_playback();
        return -1;
    }
    playback.output_open = 1;
    if (input_module.vis_open != nullptr) input_module.vis_open(latency, rate);
    if (input_module.vis_set_format != nullptr) input_module.vis_set_format(rate, channels);
    if (input_module.show_stream_info != nullptr) {
        input_module.show_stream_info(playback.info.bitrate / 1000, rate / 1000, channels, 1);
    }
    out->out_volume(-666);

    if (playback.stop_request != 0) {
        // Stopped from another thread while starting.
        release_playback();
        return -1;
    }
    playback.thread =
        CreateThread(nullptr, 0, playback_thread, &playback.stop_request, 0, &playback.thread_id);
    if (playback.thread == nullptr) {
        show_message(input_module.host_window, "Fatal error: Cannot create playback thread\n",
                     CAPTION_ERROR, MB_OK);
        release_playback();
        return -1;
    }
    if (settings.priority_index != 3) {
        SetThreadPriority(playback.thread, thread_priority_for(settings.priority_index));
    }
    return 0;
}

}  // namespace

int __cdecl start_playback(char* name)
{
    const std::lock_guard<std::recursive_mutex> hold(control_lock);
    // A stop request left from the last playback would silence this one's boxes.
    playback.stop_request = 0;
    if (playback.stop_event != nullptr) ResetEvent(playback.stop_event);
    return start_steps(name);
}

void __cdecl stop_playback()
{
    playback.stop_request = 1;
    // Ends the waits on the network of the thread, or of a start under way, at once.
    if (playback.stop_event != nullptr) SetEvent(playback.stop_event);
    const std::lock_guard<std::recursive_mutex> hold(control_lock);
    if (playback.thread != nullptr) {
        // A message box the thread shows ends on WM_QUIT, as every modal loop does: the
        // thread has a message queue from its start, and the message is posted again
        // until the thread has ended, for a box it opens just now.
        PostThreadMessageA(playback.thread_id, WM_QUIT, 0, 0);
        while (WaitForSingleObject(playback.thread, STOP_POLL_MS) == WAIT_TIMEOUT) {
            PostThreadMessageA(playback.thread_id, WM_QUIT, 0, 0);
        }
        CloseHandle(playback.thread);
        playback.thread = nullptr;
    }
    release_playback();
}
