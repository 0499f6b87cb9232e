// The plug-in's own scan of a raw AAC file or HTTP stream without decoding: header type,
// MPEG version, profile, sampling rate, channels, average bitrate, length, and for local
// ADTS files a seek table of every SEEK_POINT_INTERVAL-th frame.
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

// Scans the file or "http://" URL. info is zero-filled first. A seek table (absolute
// offsets from the file's first byte) is built for local ADTS files when both seek
// outputs are given; the caller frees it with seek_table_free. The stream is opened with
// options. Returns 0 when the scan ran, -1 when the stream fails to open (the reason in
// *failure, which may be null) or its leading ID3v2 tags run past its end.
int scan_aac_file(const char* name, AacFileInfo* info, uint32_t** seek_table, int* seek_count,
                  const StreamOptions& options = {}, StreamFailure* failure = nullptr);

// scan_aac_file over a stream the caller opened (at its first byte); the stream is
// closed in every case. Returns 0 when the scan ran, -1 when a leading ID3v2 tag cannot
// be skipped.
int scan_aac_stream(InputStream* stream, AacFileInfo* info, uint32_t** seek_table, int* seek_count);

// Frees a seek table of scan_aac_file and empties both fields; null fields are ignored.
void seek_table_free(uint32_t** seek_table, int* seek_count);
