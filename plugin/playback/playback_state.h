// PlaybackState: the plug-in's one process-wide playback record, in three parts: what
// the host's thread controls, what the playback thread owns, and the PCM packing.
#pragma once

#include <ossel/decoder.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "plugin/frame_reader/frame_reader.h"
#include "plugin/playback/playback_options.h"
#include "plugin/scanner/scanner.h"

struct InputStream;
struct BackgroundScan;

// The streamed mode's reach at the start: the frame reader's (the longest ADTS frame and
// the syncword after it).
constexpr uint32_t FRAME_WINDOW_BYTES = FRAME_READER_REACH;
// The most bytes one channel's share of a frame can take (6144 bits): the reach grows
// to this many per channel for streams of many channels.
constexpr uint32_t CHANNEL_FRAME_BYTES = 768;
// The window holds this many reaches, so that its unread bytes move to its front only
// when fewer than a reach are left behind them: every twentieth frame or so of a
// 128 kb/s stereo stream, instead of after every frame.
constexpr uint32_t WINDOW_REACHES = 2;
// Zeroed bytes after the frame window and the memory image (the frame reader's padding).
constexpr uint32_t INPUT_PADDING = FRAME_WINDOW_PADDING;
// Size of current_file: names of up to 1023 characters are played.
constexpr uint32_t CURRENT_FILE_BYTES = 1024;
// Start sizes of the private heap and of the 24/32-bit buffers; they grow on demand.
constexpr SIZE_T HEAP_INITIAL_BYTES = 6144;
constexpr uint32_t PACK_INITIAL_BYTES = 6144;  // a stereo frame of packed 24-bit samples
constexpr uint32_t VIS_INITIAL_BYTES = 2048;   // a stereo frame of 8-bit samples
// The in-memory mode holds inputs of up to this many bytes; a larger input, and an HTTP
// body of unknown length (a live stream may never end), plays in the streamed mode.
constexpr uint32_t MEMORY_IMAGE_LIMIT = 64u * 1024 * 1024;

// What the host's thread controls: set by start and stop, and by the module's
// operations while the playback runs (pause, seek); the playback thread only reads it,
// except that it takes a seek request over (and writes -1).
struct PlaybackControl {
    PlaybackOptions options;           // of the playback being started or running
    std::atomic<int> seek_request_ms;  // -1 when none
    std::atomic<int> paused;
    std::atomic<int> stop_request;
    HANDLE thread;  // null when no playback thread exists
    DWORD thread_id;
    // Signalled by stop: ends the playback's network waits at once.
    HANDLE stop_event;
    int output_open;  // out_open succeeded; out_close and vis_close are due
};

// The PCM packing of 24- and 32-bit output: packed 24-bit samples for the output and one
// unsigned 8-bit sample per output sample for the visualisation, grown on demand from
// the private heap (by the playback thread while it runs).
struct PcmPacking {
    uint8_t* pack_buffer;
    uint32_t pack_capacity;
    uint8_t* vis_buffer;
    uint32_t vis_capacity;
};

// What the playback thread owns while it runs: the input, the decoder and where the
// playback stands. The start sets it up before the thread exists; stop releases it
// after the thread has ended. decode_position_ms is also read by the host's thread.
struct PlaybackRun {
    uint8_t* frame_window;     // the streamed mode's window bytes, window_capacity + INPUT_PADDING
    uint32_t window_capacity;  // WINDOW_REACHES x its reach (FRAME_WINDOW_BYTES, or a frame of
                               // the channel count), a local file's read buffer and a reach
                               // when more, more for a search for the first frame
    InputStream* stream;
    OsselDecoderHandle* decoder;
    AacFileInfo info;
    SeekPoint* seek_table;
    int seek_count;
    OsselFrameInfo frame_info;
    void* samples;           // returned by the last decoder_decode
    int bits_per_sample;     // 16, 24 or 32, fixed at start
    int memory_mode;         // memmap_file at start, cleared for inputs the image does not hold
    uint8_t* memory_image;   // in-memory mode: the whole input (+ INPUT_PADDING)
    uint32_t image_pending;  // in-memory mode, HTTP: body bytes the thread has still to read
    uint32_t input_length;   // where the audio ends: stream_length at start less the trailing
                             // tags (0: unknown, HTTP without length); in-memory mode: of the
                             // bytes actually read
    FrameWindow window;      // the input from the next frame on: over the memory image, or
                             // over the stream in frame_window
    FrameRules rules;        // how the stream's frames follow one another
    uint64_t first_frame_offset;  // input offset of the first frame
    uint32_t init_sample_rate;
    uint8_t init_channels;
    // Samples per channel of the stream's frames (FRAME_SAMPLES, HE_AAC_FRAME_SAMPLES when
    // its first frame carried SBR): the output's room, the time advance, the bitrate display
    // and the seek table's spacing follow it.
    int frame_samples;
    int end_of_stream;       // the input is used up or a frame failed
    int format_changed;      // the next frame has another rate or channel count
    OsselError frame_error;  // the last frame's failure to report (NONE: none)
    std::atomic<int> decode_position_ms;
    int channel_configuration;    // of the first ADTS header; 0 for ADIF and PCE layouts
    int station;                  // the input is an internet radio station's stream
    uint32_t title_changes_seen;  // station: the stream's title_changes last published
    // An HTTP stream's scan still under way when the start returned (null: none); the
    // thread takes its length and bitrate over once it ends (scan_taken).
    BackgroundScan* scan;
    int scan_taken;
};

// The plug-in's one playback: its three parts, and the private heap and name buffer
// that live from initialise to shut_down. Code that needs one part only takes that part.
struct PlaybackState : PlaybackControl, PcmPacking, PlaybackRun {
    HANDLE heap;         // private heap of the buffers and the memory image
    char* current_file;  // CURRENT_FILE_BYTES
};

extern PlaybackState playback;
