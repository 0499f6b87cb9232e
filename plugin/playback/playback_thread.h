// The playback thread and its per-frame steps.
#pragma once

#include <windows.h>

#include <cstdint>

// Polling sleep while the output is full or playing out.
constexpr DWORD POLL_SLEEP_MS = 10;
// Samples per channel the output must have room for before a frame is decoded.
constexpr int FRAME_SAMPLES = 1024;
// Frames between two displays of the running bitrate.
constexpr int BITRATE_DISPLAY_FRAMES = 43;
// Duration every frame is given by the bitrate display (1 / 43.07 s), whatever the rate.
constexpr double BITRATE_FRAME_SECONDS = 0.023218017181332713;

// Thread routine; the argument is the address of playback.stop_request. Returns 0 after
// a stop or the end of the input, (DWORD)-1 after a failure.
DWORD WINAPI playback_thread(LPVOID stop_request);

// Decodes the next frame of the memory image / the frame window; returns the bytes the
// frame took, or -1 when the 24/32-bit buffers cannot grow.
int decode_memory_frame();
int decode_stream_frame();

// Converts the last frame's 24/32-bit words into packed 24-bit output and 8-bit
// visualisation samples, growing the buffers; 0, or -1 when they cannot grow.
int prepare_wide_samples();

// Moves the input to the seek table entry of time_ms (whole seconds), the last entry for
// a time beyond the table; returns the time of the entry reached in ms, or -1 (nothing
// moved) without a seek table.
int seek_to(int time_ms);

// Streamed mode, over a window taken up afresh (window_used 0, at the start and after a
// seek): reads the input into the window from its byte fill on up to the reach (a local
// file's audio end at most) and zeroes every byte after what it holds; returns the valid
// bytes now in it.
uint32_t fill_window(uint32_t fill);

// Streamed mode: how many of n bytes the window may take from absolute offset on. A
// local file's audio ends at input_length, where its trailing tags begin; HTTP streams
// are read as they come.
uint32_t window_read_limit(uint32_t offset, uint32_t n);

// Index of the seek table entry for time_ms in a table of seek_count entries (clamped
// to the table), or -1 for an empty table.
int seek_table_index(int time_ms, int seek_count);

// Packs n 32-bit words into 24-bit little-endian samples (pack, 3n bytes; may be null
// in 32-bit mode) and writes each sample's top byte as unsigned 8-bit (vis, n bytes).
// bits is 24 (value in the low three bytes) or 32.
void convert_wide_samples(const int32_t* words, uint32_t n, int bits, uint8_t* pack, uint8_t* vis);

// Puts the channels of frames interleaved samples (bytes_per_sample 2 or 4) into output
// order: output channel i takes decoder channel order[i] (its own channel when that is
// not below channels). Other sample sizes, and fewer than 2 or more than MAX_CHANNELS
// channels, are left as they are.
void reorder_channels(void* samples, uint32_t frames, int channels, int bytes_per_sample,
                      const uint8_t* order);

// The running bitrate shown in kbps after frames frames of bytes bytes.
int bitrate_display_kbps(uint64_t bytes, uint32_t frames);

// Bytes from the start of the frame at frame (valid bytes readable) to the next frame:
// the bytes the decoder took for ADIF and raw streams, and for ADTS streams the decoder
// library's rule (adts_next_frame_offset), the same over the window and the memory image.
uint32_t next_frame_offset(const uint8_t* frame, uint32_t valid, uint32_t bytes_consumed, bool adts,
                           uint8_t layout);

// Output bytes that must be free before a frame is decoded.
int output_room_needed(int bits_per_sample, int channels, bool dsp);

// Time advance per frame in ms at sample_rate (1024000 / rate; 0 for a rate of 0).
int frame_advance_ms(uint32_t sample_rate);
