// The playback thread and its per-frame steps.
#pragma once

#include <ossel/decoder.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

// Polling sleep while the output is full or playing out.
constexpr DWORD POLL_SLEEP_MS = 10;
// Samples per channel of a frame for the output's room, the time advance, the bitrate
// display and the seek table's spacing; an HE-AAC frame (SBR) gives twice as many at twice
// the core's rate (HE_AAC_FRAME_SAMPLES).
constexpr int FRAME_SAMPLES = 1024;
constexpr int HE_AAC_FRAME_SAMPLES = 2048;
// Frames between two displays of the running bitrate.
constexpr int BITRATE_DISPLAY_FRAMES = 43;
// Duration every frame is given by the bitrate display (1 / 43.07 s), whatever the rate;
// an HE-AAC frame counts as two.
constexpr double BITRATE_FRAME_SECONDS = 0.023218017181332713;

struct PcmPacking;

// Thread routine; the argument is the playback's PlaybackControl. Returns 0 after a stop
// or the end of the input, (DWORD)-1 after a failure.
DWORD WINAPI playback_thread(LPVOID control);

// In-memory mode over HTTP: reads the rest of the body into the image (the start read
// only its first frames) and leaves the trailing tags out. Called by the playback
// thread before its first frame; a stop ends the wait at once.
void complete_memory_image();

// At a change of the stream's format (the frame steps leave playback.format_changed
// set, and the frame undecoded): waits for the output to play out (or a stop), opens
// the decoder again on the frame and the output at the new rate and channel count.
// False when that fails or a stop came; the thread then ends.
bool reopen_at_new_format(const std::atomic<int>* stop);

// Decodes the next frame of the memory image / the frame window; returns the bytes the
// frame took, or -1 when the 24/32-bit buffers cannot grow. A frame that failed to
// decode (not just the end of the data) leaves its code in playback.frame_error for
// the caller to report (report_frame_error).
int decode_memory_frame();
int decode_stream_frame();

// Reports a failed frame's code left by the last frame step (and clears it), or the
// buffers' growth failure when out_of_memory; nothing during a stop.
void report_frame_error(bool out_of_memory);

// Converts the last frame's 24/32-bit words into packed 24-bit output and 8-bit
// visualisation samples, growing the buffers; 0, or -1 when they cannot grow.
int prepare_wide_samples();

// Packs n decoder words of bits (24 or 32) into pcm's buffers, growing them on heap;
// false (buffers as they were) when they cannot grow.
bool pack_wide_samples(PcmPacking* pcm, HANDLE heap, const void* words, uint32_t n, int bits);

// Moves the input to the seek table entry of time_ms (whole seconds), the last entry for
// a time beyond the table: resets the decoder and decodes the entry's pre-roll frames
// (their samples dropped), so that the next frame step decodes the entry's frame. Returns
// the time of the entry reached in ms, or -1 (nothing moved) without a seek table.
int seek_to(int time_ms);

// Index of the seek table entry for time_ms in a table of seek_count entries (clamped
// to the table), or -1 for an empty table. The table has an entry every
// SEEK_POINT_INTERVAL frames: about a second for frames of FRAME_SAMPLES at 44.1 kHz,
// about two for HE-AAC frames (frame_samples HE_AAC_FRAME_SAMPLES), whose entry k lies at
// seek_entry_ms (k).
int seek_table_index(int time_ms, int seek_count, int frame_samples = FRAME_SAMPLES);

// The time in ms given to seek table entry index: index seconds for frames of
// FRAME_SAMPLES, the entry's own time at sample_rate for HE-AAC frames.
int seek_entry_ms(int index, int frame_samples = FRAME_SAMPLES, uint32_t sample_rate = 44100);

// Packs n 32-bit words into 24-bit little-endian samples (pack, 3n bytes; may be null
// in 32-bit mode) and writes each sample's top byte as unsigned 8-bit (vis, n bytes).
// bits is 24 (value in the low three bytes) or 32.
void convert_wide_samples(const int32_t* words, uint32_t n, int bits, uint8_t* pack, uint8_t* vis);

// The running bitrate shown in kbps after frames frames of bytes bytes, each frame
// frame_samples per channel (FRAME_SAMPLES or HE_AAC_FRAME_SAMPLES).
int bitrate_display_kbps(uint64_t bytes, uint32_t frames, int frame_samples = FRAME_SAMPLES);

// Output bytes that must be free before a frame of frame_samples per channel is decoded.
int output_room_needed(int bits_per_sample, int channels, bool dsp,
                       int frame_samples = FRAME_SAMPLES);

// Time advance per frame in ms at sample_rate (frame_samples x 1000 / rate, truncated;
// 0 for a rate of 0): 23 ms for 1024 samples at 44100 Hz, 46 ms for 2048.
int frame_advance_ms(uint32_t sample_rate, int frame_samples = FRAME_SAMPLES);

// Samples per channel of the frames the decoder gives for this timing:
// HE_AAC_FRAME_SAMPLES when the stream carries SBR, else FRAME_SAMPLES.
int playback_frame_samples(const OsselStreamInfo& info);
