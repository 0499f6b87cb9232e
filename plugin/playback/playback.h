// Starting and stopping the playback of a file or "http://" URL. Operations that can
// fail return bool (true: done); what goes wrong while playing is a PlaybackError.
#pragma once

#include "plugin/playback/playback_options.h"

// Opens the input (whole into memory, or through the frame window), skips a leading
// ID3v2 tag, initialises the decoder and decodes the first frame, scans the input,
// opens the host's output and visualisation and starts the playback thread. Shows the
// boxes of a failed start. Returns true when playback runs, false otherwise (everything
// acquired is released again).
bool playback_start(const char* name, const PlaybackOptions& options);

// Name of the file being played (empty when none has been).
const char* playback_file_name();

// Length in ms of what is playing (the scan's; 0 while an HTTP stream's scan runs, -1 for
// a station).
int playback_length_ms();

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
