// The host's output module: a model of a real audio output with a buffer of fixed
// length drained by a clock, which writes everything it is given to a WAV file.
#pragma once

#include <string>

#include "module_abi.h"

struct OutputSettings {
    int buffer_ms = 2000;    // length of the output buffer at the opened format
    double speed = 100.0;    // played audio per unit of real time; 0 or less: at once
    bool fail_open = false;  // out_open fails (returns -1)
    std::string wav_path;    // where the written audio goes; empty: nowhere
};

// Sets the behaviour of the output for every later out_open.
void output_setup(const OutputSettings& settings);

// The OutputModule record to hand to the plug-in.
OutputModule* output_module();

// Milliseconds of audio written but not yet played (0 when closed).
int output_buffered_ms();

// out_busy calls since the last out_open.
int output_busy_calls();

// After out_flush the output takes no data until the host has read the play position
// once: true when the plug-in has asked for room since the flush, so the host can read
// the position the seek produced before any new audio moves it.
bool output_flush_awaits_host();

// Ends the hold that follows out_flush.
void output_release_flush_hold();
