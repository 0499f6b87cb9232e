#include "plugin/playback/playback.h"

#include <cstring>
#include <mutex>

#include "plugin/input/input_stream.h"
#include "plugin/input/radio/station_title.h"
#include "plugin/input/stream_tags.h"
#include "plugin/module/host_record.h"
#include "plugin/module/messages.h"
#include "plugin/playback/background_scan.h"
#include "plugin/playback/playback_state.h"
#include "plugin/playback/playback_thread.h"

namespace {

// How often stop repeats its WM_QUIT to the playback thread while waiting for it.
constexpr DWORD STOP_POLL_MS = 5;

// Shown when a stream gives no channel count the output can be opened with.
constexpr const char* TEXT_CHANNEL_COUNT = "Error opening input file: unsupported channel count\n";

void show_open_error()
{
    show_message(input_module.host_window, "Error opening input file\n", CAPTION_ERROR, MB_OK);
}

// The start's first frame step gave r: its failure shown; false when the buffers could
// not grow. A failed frame does not stop the start.
bool first_frame(int r)
{
    report_frame_error(r == -1);
    return r != -1;
}

// Opens a stream of the playback, ended at once by a stop; shows the boxes of a failure.
InputStream* open_playback_stream(const char* name)
{
    StreamOptions options = playback.options.stream;
    options.cancel = playback.stop_event;
    StreamFailure failure;
    InputStream* s = stream_open(name, options, &failure);
    if (s == nullptr) show_stream_failure(failure);
    if (s != nullptr && s->is_http && !s->station && playback.scan == nullptr) {
        // The scan's own connection starts now, beside the reading of the first frames
        // (a station's stream never ends and is not scanned).
        playback.scan_taken = 0;
        playback.scan = background_scan_start(name, options);
    }
    return s;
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
    uint32_t announced = stream_length(s);
    playback.memory_image = static_cast<uint8_t*>(
        HeapAlloc(playback.heap, HEAP_ZERO_MEMORY, SIZE_T(announced) + INPUT_PADDING));
    if (playback.memory_image == nullptr) {
        show_memory_error(TEXT_ALLOCATION_FAILED);
        return false;
    }
    playback.image_pending = 0;
    if (s->is_http) {
        // The start reads what the decoder needs of it, past the leading tags; the
        // playback thread reads the rest (complete_memory_image), so that a slow or
        // stalled server does not hold the host's thread.
        uint32_t have = 0;
        for (;;) {
            const uint64_t tags = leading_id3v2_bytes(playback.memory_image, have);
            const uint64_t need = tags + FRAME_WINDOW_BYTES;
            const uint32_t want = need < announced ? uint32_t(need) : announced;
            if (want <= have) break;
            const uint32_t asked = want - have;
            const int got = stream_read(s, playback.memory_image + have, int(asked));
            const uint32_t took = got > 0 ? uint32_t(got) : 0;
            have += took;
            if (took < asked) {
                announced = have;  // the body ended early
                break;
            }
        }
        playback.input_length = have;
        playback.image_pending = announced - have;
        return true;
    }
    const int got = announced > 0 ? stream_read(s, playback.memory_image, int(announced)) : 0;
    // A body that ends early plays as far as it came.
    playback.input_length = got > 0 ? uint32_t(got) : 0;
    return true;
}

// Grows the window's bytes to hold capacity (and the reach to reach); false (after the
// memory box) when they cannot grow.
bool grow_window(uint32_t capacity, uint32_t reach)
{
    FrameWindow& w = playback.window;
    if (capacity > playback.window_capacity) {
        void* p = HeapReAlloc(playback.heap, HEAP_ZERO_MEMORY, playback.frame_window,
                              SIZE_T(capacity) + INPUT_PADDING);
        if (p == nullptr) {
            show_memory_error(TEXT_ALLOCATION_FAILED);
            return false;
        }
        playback.frame_window = static_cast<uint8_t*>(p);
        playback.window_capacity = capacity;
        w.bytes = playback.frame_window;
        w.capacity = capacity;
    }
    if (reach > w.reach) w.reach = reach;
    return true;
}

// The window's bytes for a reach: WINDOW_REACHES reaches, and over a local file at least
// the stream's read buffer besides a reach. The window reads a local file straight into
// itself (stream_window_source) and reads when less than a reach is left, so each read
// then takes a buffer's worth, as large as the setting asks, and the unread bytes move
// to the front once per buffer's worth instead of every few frames.
uint32_t window_bytes_for(uint32_t reach)
{
    const InputStream* s = playback.stream;
    const uint32_t reaches = WINDOW_REACHES * reach;
    const uint32_t direct = s != nullptr && !s->is_http ? s->capacity + reach : 0;
    return direct > reaches ? direct : reaches;
}

// Grows the reach to a frame of the stream's channel count, and the window with it;
// false (after the memory box) when it cannot grow.
bool fit_window(int channels)
{
    const uint32_t need = channels > 0 ? CHANNEL_FRAME_BYTES * uint32_t(channels) : 0;
    if (need <= playback.window.reach) return true;
    if (!grow_window(window_bytes_for(need), need)) return false;
    frame_window_top_up(&playback.window);
    return true;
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
    const HeaderType type = info.adts_header_present   ? HEADER_ADTS
                            : info.adif_header_present ? HEADER_ADIF
                                                       : HEADER_RAW;
    playback.rules = frame_rules_for(type, info.adts_layout, first, valid);
    if (info.adts_header_present) {
        playback.channel_configuration =
            valid < 4 ? 0 : frame_rules_channel_configuration(playback.rules);
    } else if (info.adif_header_present) {
        playback.channel_configuration = 0;  // a program config element: element order
    } else {
        playback.channel_configuration =
            ossel_decoder_get_configuration(playback.decoder)->channel_configuration;
    }
    OsselDecoderConfiguration config = *ossel_decoder_get_configuration(playback.decoder);
    config.output_format = playback.bits_per_sample == 24   ? OsselOutputFormat::S24
                           : playback.bits_per_sample == 32 ? OsselOutputFormat::S32
                                                            : OsselOutputFormat::S16;
    ossel_decoder_set_configuration(playback.decoder, &config);
    *header_bytes = r;
    return true;
}

// The output format the decoder gives after the first frame (decoded by the start, or by
// a reopen at a new format): a stream with SBR plays at twice its core's rate, a mono core
// as two channels (parametric stereo may begin in any frame), in frames of
// HE_AAC_FRAME_SAMPLES. When that frame failed, the header's format.
void learn_output_format(int* rate, int* channels)
{
    const OsselStreamInfo found = ossel_decoder_get_stream_info(playback.decoder);
    playback.frame_samples = playback_frame_samples(found);
    *rate = found.sample_rate != 0 ? int(found.sample_rate) : int(playback.init_sample_rate);
    *channels = playback.frame_info.channels != 0 ? playback.frame_info.channels
                : found.output_channels != 0      ? found.output_channels
                                                  : playback.init_channels;
}

// Has the decoder give frames of the first frame's channel count in the standard speaker
// order (configurations 3 to 7; others keep element order), as it converts them to PCM.
void choose_channel_order(int channels)
{
    if (channels < 3 || channels > OSSEL_MAX_CHANNELS) return;
    uint8_t order[OSSEL_MAX_CHANNELS];
    if (ossel_speaker_order(uint8_t(playback.channel_configuration), uint8_t(channels), order) !=
        0) {
        ossel_decoder_set_channel_order(playback.decoder, order, uint8_t(channels));
    }
}

// Releases what a start or a playback acquired; every field is emptied.
void release_playback()
{
    if (playback.scan != nullptr) {
        // Ends the scan's waits on the server at once (a stop has done so already).
        SetEvent(playback.stop_event);
        background_scan_end(playback.scan);
        playback.scan = nullptr;
    }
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

// Bytes of a station's stream searched for its first ADTS header: the longest frame and
// its header.
constexpr uint32_t STATION_SYNC_SEARCH = OSSEL_ADTS_MAX_FRAME_BYTES + 1 + OSSEL_ADTS_HEADER_BYTES;

// A station's stream never ends, so it is not scanned: its format comes from the first
// ADTS header of the bytes at hand (read as the scanner reads headers, in the layout
// without emphasis), its bitrate from icy-br (else that frame's), and it has no length
// (-1) and no seek table.
void read_station_info(const uint8_t* bytes, uint32_t valid)
{
    AacFileInfo& info = playback.info;
    std::memset(&info, 0, sizeof info);
    info.header_type = HEADER_RAW;
    info.length_ms = -1;
    const uint32_t last = valid < STATION_SYNC_SEARCH ? valid : STATION_SYNC_SEARCH;
    AdtsWalk walk = adts_walk_start(SCANNER_WALK, OsselAdtsLayout::NO_EMPHASIS);
    for (uint32_t i = 0; i + OSSEL_ADTS_HEADER_BYTES <= last; ++i) {
        if (!adts_walk_sync(walk, bytes + i, valid - i)) continue;
        OsselAdtsHeader h{};
        ossel_adts_read_header(bytes + i, valid - i, false, &h);
        const uint32_t index = scanner_read_first_adts_header(h, &info);
        info.sample_rate = scanner_rate_of_index(index);
        info.bitrate = scanner_bitrate(info.sample_rate, h.aac_frame_length);
        break;
    }
    if (playback.stream->icy_bitrate_kbps > 0)
        info.bitrate = playback.stream->icy_bitrate_kbps * 1000;
}

// The audio of the memory image lies between the leading ID3v2 tags and the trailing APE
// and ID3v1 tags: the bytes behind it are no longer part of the input. Returns where the
// audio starts.
uint32_t cut_trailing_tags()
{
    MemoryCursor cursor;
    const AudioSpan span =
        find_audio_span(make_memory_source(&cursor, playback.memory_image, playback.input_length));
    playback.input_length = uint32_t(span.end);
    return uint32_t(span.start);
}

// Finds the stream's first frame in the window (rule: the audio's start of a file, or a
// station's stream joined mid-frame) and moves the window to it. A search beyond the
// start's own header needs the window to hold STREAM_START_BYTES: it grows for that once.
// false (after the memory box) when it cannot grow.
bool find_first_frame(StartRule rule)
{
    FrameWindow& w = playback.window;
    StreamStart begin = find_stream_start(frame_window_next(w), frame_window_valid(w),
                                          frame_window_at_end(w), rule);
    if (begin.offset == 0 && begin.type != HEADER_RAW && rule == StartRule::FILE_START) return true;
    if (rule == StartRule::FILE_START && w.source.read != nullptr) {
        // No header where the audio starts: junk, or a tag whose size lies. Hold enough
        // of the stream to look for a run of frames further on.
        if (!grow_window(STREAM_START_BYTES + w.reach, w.reach)) return false;
        const uint32_t reach = w.reach;
        w.reach = STREAM_START_BYTES;
        frame_window_top_up(&w);
        begin = find_stream_start(frame_window_next(w), frame_window_valid(w),
                                  frame_window_at_end(w), rule);
        w.reach = reach;
    } else if (rule == StartRule::FILE_START && playback.image_pending > 0) {
        // The same over an HTTP body the image holds only the start of so far.
        const uint32_t valid = frame_window_valid(w);
        uint32_t more = valid < STREAM_START_BYTES ? uint32_t(STREAM_START_BYTES) - valid : 0;
        if (more > playback.image_pending) more = playback.image_pending;
        const uint32_t have = playback.input_length;
        const int got =
            more > 0 ? stream_read(playback.stream, playback.memory_image + have, int(more)) : 0;
        const uint32_t took = got > 0 ? uint32_t(got) : 0;
        playback.input_length = have + took;
        playback.image_pending = took < more ? 0 : playback.image_pending - took;
        if (playback.image_pending == 0) cut_trailing_tags();
        w.fill = w.capacity = playback.input_length;
        w.audio_end = playback.input_length;
        if (w.start > w.fill) w.start = w.fill;
        begin = find_stream_start(frame_window_next(w), frame_window_valid(w),
                                  playback.image_pending == 0, rule);
    }
    if (begin.offset > 0) {
        frame_window_advance(&w, begin.offset);
        frame_window_top_up(&w);
    }
    return true;
}

// Streamed mode over the stream just opened: fills the window, skips a leading ID3v2
// tag, initialises the decoder and decodes the first frame; false on failure.
bool start_streamed_input(const char* name)
{
    FrameWindow& w = playback.window;
    playback.input_length = stream_length(playback.stream);
    if (!grow_window(window_bytes_for(FRAME_WINDOW_BYTES), FRAME_WINDOW_BYTES)) return false;
    frame_window_init(&w, stream_window_source(playback.stream), playback.frame_window,
                      playback.window_capacity, FRAME_WINDOW_BYTES, 0, FRAME_READER_UNKNOWN);
    frame_window_restart(&w, 0);

    // The leading ID3v2 tags, read on from the window into the stream as far as they go.
    const bool is_http = playback.stream->is_http != 0;
    const uint64_t tags = stream_leading_tags(playback.stream, w.bytes, w.fill).tag_bytes;
    const uint32_t tag = uint32_t(tags < UINT32_MAX ? tags : UINT32_MAX);
    if (!is_http) {
        // A local file's audio ends where its trailing APE and ID3v1 tags begin; the
        // playback reads no further (the window is filled up to there only).
        if (tag < playback.input_length) {
            playback.input_length = uint32_t(audio_end_of(w.source, tag));
        }
        w.audio_end = playback.input_length;
    }
    if (tag > 0 || !is_http) {
        if (is_http) {
            // An HTTP body cannot be moved in: fetch it again and drop the tags' bytes.
            stream_close(playback.stream);
            playback.stream = open_playback_stream(name);
            if (playback.stream == nullptr) return false;
            w.source = stream_window_source(playback.stream);
            stream_skip(playback.stream, tag);
        } else {
            stream_seek(playback.stream, tag);
        }
        frame_window_restart(&w, tag);
    }

    const bool station = is_http && playback.stream->station;
    if (!find_first_frame(station ? StartRule::JOINED_STREAM : StartRule::FILE_START)) return false;
    int32_t r = 0;
    if (!open_decoder(frame_window_next(w), frame_window_valid(w), &r)) return false;
    if (!fit_window(playback.init_channels)) return false;
    // An ADIF header: drop its bytes from the window (and from the stream beyond it).
    if (r > 0) frame_window_advance(&w, uint64_t(r));
    playback.first_frame_offset = frame_window_offset(w);
    return first_frame(decode_stream_frame());
}

}  // namespace

bool open_memory_input(const char* name)
{
    playback.stream = open_playback_stream(name);
    if (playback.stream == nullptr) return false;
    if (!image_holds(playback.stream)) {
        // A body of unknown length or one too large to hold plays from the same
        // connection through the window.
        playback.memory_mode = 0;
        return start_streamed_input(name);
    }
    if (!read_whole_input()) return false;
    // The audio lies between the leading ID3v2 tags and the trailing APE and ID3v1 tags:
    // the bytes behind it are no longer part of the input.
    FrameWindow& w = playback.window;
    uint32_t start = 0;
    if (playback.image_pending == 0) {
        start = cut_trailing_tags();
    } else {
        // The body is still arriving: its trailing tags are left out once it is whole
        // (complete_memory_image).
        start = uint32_t(leading_id3v2_bytes(playback.memory_image, playback.input_length));
    }
    frame_window_init_image(&w, playback.memory_image, playback.input_length);
    w.start = start;
    if (!find_first_frame(StartRule::FILE_START)) return false;
    int32_t r = 0;
    if (!open_decoder(frame_window_next(w), frame_window_valid(w), &r)) return false;
    w.start += uint32_t(r) < frame_window_valid(w) ? uint32_t(r) : frame_window_valid(w);
    playback.first_frame_offset = frame_window_offset(w);
    return first_frame(decode_memory_frame());
}

void complete_memory_image()
{
    if (playback.image_pending == 0) return;
    const uint32_t have = playback.input_length;
    const int got =
        stream_read(playback.stream, playback.memory_image + have, int(playback.image_pending));
    playback.image_pending = 0;
    // A body that ends early (or a stop) plays as far as it came.
    if (got > 0) playback.input_length = have + uint32_t(got);
    cut_trailing_tags();
    // The window over the image now reaches to the audio's end.
    FrameWindow& w = playback.window;
    w.capacity = playback.input_length;
    w.fill = playback.input_length;
    w.audio_end = playback.input_length;
    if (w.start > w.fill) w.start = w.fill;
}

bool reopen_at_new_format(const std::atomic<int>* stop)
{
    OutputModule* out = input_module.output;
    while (*stop == 0 && out->out_busy() != 0) Sleep(POLL_SLEEP_MS);
    if (*stop != 0) return false;
    out->out_close();
    if (input_module.vis_close != nullptr) input_module.vis_close();
    playback.output_open = 0;
    ossel_decoder_close(playback.decoder);
    playback.decoder = nullptr;
    const FrameWindow& w = playback.window;
    int32_t r = 0;
    if (!open_decoder(frame_window_next(w), frame_window_valid(w), &r)) return false;
    if (playback.init_channels < 1 || playback.init_sample_rate < 1) return false;
    // A frame of more channels may need a longer reach of the window.
    if (!playback.memory_mode && !fit_window(playback.init_channels)) return false;
    // The first frame at the new format tells whether it carries SBR (it gives no samples).
    playback.frame_info = OsselFrameInfo{};
    const int step = playback.memory_mode ? decode_memory_frame() : decode_stream_frame();
    report_frame_error(step == -1);
    if (step == -1) return false;
    int rate = 0;
    int channels = 0;
    learn_output_format(&rate, &channels);
    if (channels < 1 || rate < 1) return false;
    choose_channel_order(channels);
    playback.info.channels = channels;
    playback.info.sample_rate = rate;
    const int latency = out->out_open(rate, channels, playback.bits_per_sample, -1, -1);
    if (latency < 0) return false;
    playback.output_open = 1;
    if (input_module.vis_open != nullptr) input_module.vis_open(latency, rate);
    if (input_module.vis_set_format != nullptr) input_module.vis_set_format(rate, channels);
    if (input_module.show_stream_info != nullptr) {
        input_module.show_stream_info(playback.info.bitrate / 1000, rate / 1000, channels, 1);
    }
    return true;
}

bool open_streamed_input(const char* name)
{
    playback.stream = open_playback_stream(name);
    if (playback.stream == nullptr) return false;
    return start_streamed_input(name);
}

namespace {

// Held by start and by stop while they set up or release the playback, so that a stop
// made on another thread while a start is under way (its network waits end at once on
// the stop event) releases only after the start has returned.
std::mutex control_lock;

// Asks the thread, or a start under way, to end: its network waits end at once.
void request_stop()
{
    playback.stop_request = 1;
    if (playback.stop_event != nullptr) SetEvent(playback.stop_event);
}

// Ends the thread (after request_stop) and releases everything; control_lock is held.
void stop_held()
{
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

// How long the start waits for an HTTP stream's scan once the first frame is decoded: a
// server that answers at once has been scanned by then (the length and bitrate are there
// for the host's first look), a slow or stalled one does not hold the host's thread; its
// figures come later.
constexpr DWORD SCAN_WAIT_MS = 250;

// The scan of an HTTP stream on its own connection (started with the playing stream),
// ended at once by a stop: waited for a little, then left to the playback thread. Until
// it ends, the stream's format is the decoder's, its length unknown (0).
void scan_http_stream()
{
    AacFileInfo& info = playback.info;
    std::memset(&info, 0, sizeof info);
    const OsselStreamInfo found = ossel_decoder_get_stream_info(playback.decoder);
    info.header_type = found.adts_header_present   ? HEADER_ADTS
                       : found.adif_header_present ? HEADER_ADIF
                                                   : HEADER_RAW;
    if (!background_scan_wait(playback.scan, SCAN_WAIT_MS, playback.stop_event)) return;
    StreamFailure failure;
    background_scan_result(playback.scan, &info, &failure);
    show_stream_failure(failure);
    playback.scan_taken = 1;
}

bool start_steps(const char* name)
{
    OutputModule* out = input_module.output;
    if (name == nullptr || std::strlen(name) >= CURRENT_FILE_BYTES || out == nullptr ||
        playback.heap == nullptr || playback.frame_window == nullptr ||
        playback.current_file == nullptr || playback.pack_buffer == nullptr ||
        playback.vis_buffer == nullptr || playback.stop_event == nullptr) {
        return false;
    }
    playback.bits_per_sample = playback.options.bits_per_sample;
    playback.memory_mode = playback.options.memory_mode != 0;
    playback.end_of_stream = 0;
    playback.format_changed = 0;
    playback.frame_error = OsselError::NONE;
    playback.frame_samples = FRAME_SAMPLES;
    playback.frame_info = OsselFrameInfo{};
    playback.samples = nullptr;

    const bool opened = playback.memory_mode ? open_memory_input(name) : open_streamed_input(name);
    if (!opened) {
        release_playback();
        return false;
    }
    seek_table_free(&playback.seek_table, &playback.seek_count);
    playback.station = playback.stream->is_http && playback.stream->station ? 1 : 0;
    if (playback.station) {
        // From the first frame on, while the window still holds it.
        const FrameWindow& w = playback.window;
        const uint64_t at = playback.first_frame_offset;
        const uint32_t from =
            at >= w.base && at - w.base <= w.fill ? uint32_t(at - w.base) : w.start;
        read_station_info(w.bytes + from, w.fill - from);
        // The thread tells the host of a title that came during the start too.
        playback.title_changes_seen = 0;
        station_title_set(playback.stream);
    } else if (playback.stream->is_http) {
        scan_http_stream();
    } else {
        StreamFailure failure;
        if (scan_aac_file(name, &playback.info, &playback.seek_table, &playback.seek_count,
                          playback.options.stream, &failure) != 0) {
            show_stream_failure(failure);
        }
    }
    if (playback.stop_request != 0) {
        // Stopped from another thread while starting: nothing more starts.
        release_playback();
        return false;
    }
    input_module.seekable = !playback.stream->is_http && playback.info.header_type == HEADER_ADTS;
    std::strcpy(playback.current_file, name);

    // The first frame's format (twice the core's rate and two channels or more with SBR),
    // or the header's when that frame failed.
    int channels = 0;
    int rate = 0;
    learn_output_format(&rate, &channels);
    if (channels == 0 || channels > OSSEL_MAX_CHANNELS) {
        // Nothing the output can be opened with: no channel decoded and none announced
        // (an ADTS channel configuration 0 without a usable program config element).
        show_message(input_module.host_window, TEXT_CHANNEL_COUNT, CAPTION_ERROR, MB_OK);
        release_playback();
        return false;
    }
    choose_channel_order(channels);
    playback.info.channels = channels;
    playback.paused = 0;
    playback.decode_position_ms = 0;
    playback.seek_request_ms = -1;
    playback.info.sample_rate = int32_t(rate);

    if (playback.stop_request != 0) {
        release_playback();
        return false;
    }
    const int latency = out->out_open(rate, channels, playback.bits_per_sample, -1, -1);
    if (latency < 0) {
        release_playback();
        return false;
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
        return false;
    }
    playback.thread =
        CreateThread(nullptr, 0, playback_thread, static_cast<PlaybackControl*>(&playback), 0,
                     &playback.thread_id);
    if (playback.thread == nullptr) {
        show_message(input_module.host_window, "Fatal error: Cannot create playback thread\n",
                     CAPTION_ERROR, MB_OK);
        release_playback();
        return false;
    }
    if (playback.options.set_priority) {
        SetThreadPriority(playback.thread, playback.options.thread_priority);
    }
    return true;
}

}  // namespace

bool playback_start(const char* name, const PlaybackOptions& options)
{
    const std::lock_guard<std::mutex> hold(control_lock);
    if (playback.thread != nullptr) {
        request_stop();
        stop_held();
    }
    playback.options = options;
    // A stop request left from the last playback would end this one.
    playback.stop_request = 0;
    if (playback.stop_event != nullptr) ResetEvent(playback.stop_event);
    return start_steps(name);
}

const char* playback_file_name()
{
    return playback.current_file != nullptr ? playback.current_file : "";
}

int playback_length_ms()
{
    // The playback thread sets it when an HTTP stream's scan ends after the start.
    return std::atomic_ref<int32_t>(playback.info.length_ms).load();
}

void playback_stop()
{
    request_stop();
    const std::lock_guard<std::mutex> hold(control_lock);
    stop_held();
}
