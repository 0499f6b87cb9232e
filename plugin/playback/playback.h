// Starting and stopping the playback of a file or "http://" URL.
#pragma once

// Opens the input (whole into memory, or through the frame window), skips a leading
// ID3v2 tag, initialises the decoder and decodes the first frame, scans the input,
// opens the host's output and visualisation and starts the playback thread. Returns 0
// when playback runs, -1 otherwise (everything acquired is released again).
int __cdecl start_playback(char* name);

// Ends the playback thread and releases the decoder, the stream, the output, the
// visualisation, the memory image and the seek table. Returns promptly in every state:
// the thread's network waits end on the stop event and its open message box is ended.
// Safe to call when no playback runs, and from another thread while a start is under way
// (whose network waits then end too; the start fails and stop returns after it).
void __cdecl stop_playback();

// Reads the whole input into the memory image and decodes its first frame; 0 on
// success, 1 on failure.
int open_memory_input(const char* name);

// Opens the input for the frame window and decodes its first frame; 0 on success, 1 on
// failure.
int open_streamed_input(const char* name);
