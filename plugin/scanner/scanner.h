// The plug-in's own scan of a raw AAC file or HTTP stream without decoding: header type,
// MPEG version, profile, sampling rate, channels, average bitrate, length, and for local
// ADTS files a seek table of every SEEK_POINT_INTERVAL-th frame (with the frame a pre-roll
// before it starts from).
#pragma once

#include <cstdint>

#include "plugin/input/stream_options.h"
#include "plugin/scanner/scanner_headers.h"

struct InputStream;
struct StreamFailure;

// Frames between seek table entries: 43 frames of 1024 samples are about one second at
// 44.1 kHz.
constexpr int SEEK_POINT_INTERVAL = 43;
// An HTTP stream is walked for at most this many frames (about five seconds).
constexpr int HTTP_SCAN_FRAME_LIMIT = 215;
// Frames decoded and dropped before a seek table entry's frame: the first frame after a
// seek then overlaps its true predecessor (an LC stream plays on exactly as without the
// seek), and an HE-AAC stream's QMF banks and the envelope and stereo values its frames
// code as differences in time come from frames of the new position. Measured on our three
// HE-AAC streams over 725 seeks: with 2 frames 156 seeks still had a first or second frame
// below 10 dB against a continuous decode (parametric stereo is slowest to come back), 65
// with 6, 10 with 12; 12 frames (0.56 s of audio at 44.1 kHz) decode in a few ms.
constexpr int SEEK_PREROLL_FRAMES = 12;

// One seek table entry: the offset of frame k x SEEK_POINT_INTERVAL, and that of the frame
// SEEK_PREROLL_FRAMES before it (entry 0: its own, nothing lies before it),
// from which playback decodes up to the entry.
struct SeekPoint {
    uint32_t offset;
    uint32_t preroll_offset;
};

// Scans the file or "http://" URL. info is zero-filled first. A seek table (absolute
// offsets from the file's first byte) is built for local ADTS files when both seek
// outputs are given; the caller frees it with seek_table_free. The stream is opened with
// options. Returns 0 when the scan ran, -1 when the stream fails to open (the reason in
// *failure, which may be null) or its leading ID3v2 tags run past its end.
int scan_aac_file(const char* name, AacFileInfo* info, SeekPoint** seek_table, int* seek_count,
                  const StreamOptions& options = {}, StreamFailure* failure = nullptr);

// scan_aac_file over a stream the caller opened (at its first byte); the stream is
// closed in every case. Returns 0 when the scan ran, -1 when a leading ID3v2 tag cannot
// be skipped.
int scan_aac_stream(InputStream* stream, AacFileInfo* info, SeekPoint** seek_table,
                    int* seek_count);

// Frees a seek table of scan_aac_file and empties both fields; null fields are ignored.
void seek_table_free(SeekPoint** seek_table, int* seek_count);
