// PlaybackState: the plug-in's one process-wide playback record, shared by playback
// control (host thread) and the playback thread.
#pragma once

#include <ossel/decoder.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "plugin/scanner/scanner.h"

struct InputStream;

// The streamed mode's reach, the bytes from the next frame on that the window holds
// whenever the input has them, at least: the longest ADTS frame (aac_frame_length has
// 13 bits, so 8191 bytes) and the syncword after it, so that the next frame's start is
// decided as it is over the whole input, with room to spare.
constexpr uint32_t FRAME_WINDOW_BYTES = 8192 + 16;
// The most bytes one channel's share of a frame can take (6144 bits): the reach grows
// to this many per channel for streams of many channels.
constexpr uint32_t CHANNEL_FRAME_BYTES = 768;
// The window holds this many reaches, so that its unread bytes move to its front only
// when fewer than a reach are left behind them: every twentieth frame or so of a
// 128 kb/s stereo stream, instead of after every frame.
constexpr uint32_t WINDOW_REACHES = 2;
// Zeroed bytes after the frame window and the memory image. The decoder is always given
// the exact count of valid bytes; the padding only keeps stray reads inside the block.
constexpr uint32_t INPUT_PADDING = 16;
// Size of current_file: names of up to 1023 characters are played.
constexpr uint32_t CURRENT_FILE_BYTES = 1024;
// Start sizes of the private heap and of the 24/32-bit buffers; they grow on demand.
constexpr SIZE_T HEAP_INITIAL_BYTES = 6144;
constexpr uint32_t PACK_INITIAL_BYTES = 6144;  // a stereo frame of packed 24-bit samples
constexpr uint32_t VIS_INITIAL_BYTES = 2048;   // a stereo frame of 8-bit samples
// The in-memory mode holds inputs of up to this many bytes; a larger input, and an HTTP
// body of unknown length (a live stream may never end), plays in the streamed mode.
constexpr uint32_t MEMORY_IMAGE_LIMIT = 64u * 1024 * 1024;

struct PlaybackState {
    HANDLE heap;  // private heap of the buffers below and the memory image
    uint8_t* pack_buffer;
    uint32_t pack_capacity;
    uint8_t* vis_buffer;
    uint32_t vis_capacity;
    uint8_t* frame_window;     // window_capacity + INPUT_PADDING
    uint32_t window_capacity;  // bytes of the window, WINDOW_REACHES x window_reach
    uint32_t window_reach;     // FRAME_WINDOW_BYTES, or a frame of the channel count
    char* current_file;        // CURRENT_FILE_BYTES
    InputStream* stream;
    OsselDecoderHandle* decoder;
    AacFileInfo info;
    uint32_t* seek_table;
    int seek_count;
    OsselFrameInfo frame_info;
    void* samples;          // returned by the last decoder_decode
    int bits_per_sample;    // 16, 24 or 32, fixed at start
    int memory_mode;        // memmap_file at start, cleared for inputs the image does not hold
    uint8_t* memory_image;  // in-memory mode: the whole input (+ INPUT_PADDING)
    uint32_t image_offset;  // in-memory mode: offset of the next frame
    uint32_t input_length;  // stream_length at start (0: unknown, HTTP without length);
                            // in-memory mode: the bytes actually read
    uint32_t consumed;      // streamed mode: absolute offset of the next frame
    uint32_t window_used;   // streamed mode: offset of the next frame in the window (the
                            // bytes before it are spent)
    uint32_t window_fill;   // streamed mode: valid bytes in the window, from its front;
                            // every byte after them is zero
    uint32_t init_sample_rate;
    uint8_t init_channels;
    int end_of_stream;  // the input is used up or a frame failed
    std::atomic<int> decode_position_ms;
    std::atomic<int> seek_request_ms;  // -1 when none
    std::atomic<int> paused;
    std::atomic<int> stop_request;
    HANDLE thread;  // null when no playback thread exists
    DWORD thread_id;
    // Signalled by stop: ends the playback stream's network waits at once.
    HANDLE stop_event;
    // Output order of the decoder's channels: the standard speaker order for channel
    // configurations 3 to 7, applied to frames of reorder_channels channels (0: none).
    uint8_t channel_order[OSSEL_MAX_CHANNELS];
    int reorder_channels;
    int channel_configuration;    // of the first ADTS header; 0 for ADIF and PCE layouts
    int adts;                     // every frame carries an ADTS header
    uint8_t adts_layout;          // the AdtsLayout the decoder chose for the stream
    int output_open;              // out_open succeeded; out_close and vis_close are due
    int station;                  // the input is an internet radio station's stream
    uint32_t title_changes_seen;  // station: the stream's title_changes last published
};

extern PlaybackState playback;
