// Starting and stopping the playback of a file or "http://" URL. Operations that can
// fail return bool (true: done); what goes wrong while playing is a PlaybackError.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/input/stream_options.h"

// What goes wrong while a playback runs, for the caller to show.
enum class PlaybackError {
    DECODER,    // a frame failed to decode (not just the end of the data)
    NO_MEMORY,  // the 24/32-bit output buffers could not grow
};

// Shows a playback error to the user; decoder_error is the decoder's code for DECODER.
// Called on the thread the error happens on (the playback thread, or the host's during
// the start), never during a stop.
using PlaybackErrorReport = void (*)(PlaybackError error, uint8_t decoder_error);

// What a playback is started with, taken from the settings by the caller.
struct PlaybackOptions {
    int bits_per_sample = 16;   // 16, 24 or 32
    int memory_mode = 0;        // nonzero: the whole input is read into memory first
    int thread_priority = 0;    // of the playback thread (a THREAD_PRIORITY_ value)
    bool set_priority = false;  // false: the thread keeps the normal priority it starts with
    StreamOptions stream;       // buffer sizes of the playback's streams
    // Read by the playback thread before every bitrate display: nonzero shows the
    // running bitrate. The caller's word, which may change while the thread runs; null
    // for never.
    const std::atomic<int>* vbr_display = nullptr;
    PlaybackErrorReport report = nullptr;  // null: errors end the playback unseen
};

// Opens the input (whole into memory, or through the frame window), skips a leading
// ID3v2 tag, initialises the decoder and decodes the first frame, scans the input,
// opens the host's output and visualisation and starts the playback thread. Shows the
// boxes of a failed start. Returns true when playback runs, false otherwise (everything
// acquired is released again).
bool playback_start(const char* name, const PlaybackOptions& options);

// Ends the playback thread and releases the decoder, the stream, the output, the
// visualisation, the memory image and the seek table. Returns promptly in every state:
// the thread's network waits end on the stop event and its open message box is ended.
// Safe to call when no playback runs, and from another thread while a start is under way
// (whose network waits then end too; the start fails and stop returns after it).
void playback_stop();

// Reads the whole input into the memory image and decodes its first frame; false on
// failure.
bool open_memory_input(const char* name);

// Opens the input for the frame window and decodes its first frame; false on failure.
bool open_streamed_input(const char* name);
