// What a playback is started with, and how it reports what goes wrong while it runs.
#pragma once

#include <ossel/decoder.h>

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
using PlaybackErrorReport = void (*)(PlaybackError error, OsselError decoder_error);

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
