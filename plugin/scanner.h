// The plug-in's own scan of a raw AAC file or HTTP stream without decoding: header type,
// MPEG version, profile, sampling rate, channels, average bitrate, length, and for local
// ADTS files a seek table of every SEEK_POINT_INTERVAL-th frame.
#pragma once

#include <cstdint>

struct InputStream;

enum HeaderType : int32_t {
    HEADER_RAW = 0,
    HEADER_ADIF = 1,
    HEADER_ADTS = 2,
};

struct AacFileInfo {
    int32_t mpeg_version;  // 2 or 4 for ADTS, 2 without a recognised header, 0 for ADIF
    int32_t channels;      // ADTS channel_configuration of the first frame
    int32_t sample_rate;   // Hz; 0 for a reserved sampling-frequency index
    int32_t bitrate;       // bits per second; 0 when it cannot be computed
    int32_t length_ms;     // ADTS only
    int32_t object_type;   // the two-bit profile: 0 Main, 1 LC, 2 SSR, 3 LTP
    int32_t header_type;   // a HeaderType
};

// Frames between seek table entries: 43 frames of 1024 samples are about one second at
// 44.1 kHz.
constexpr int SEEK_POINT_INTERVAL = 43;
// An HTTP stream is walked for at most this many frames (about five seconds).
constexpr int HTTP_SCAN_FRAME_LIMIT = 215;

// The sampling frequency table of the scanner, indexed by the four-bit index 0 ... 11.
extern const int32_t scanner_sample_rates[12];

// Scans the file or "http://" URL. info is zero-filled first. A seek table (absolute
// offsets from the file's first byte) is built for local ADTS files when both seek
// outputs are given; the caller frees it with seek_table_free. Returns 0 when the scan
// ran, -1 when the stream fails to open or its leading ID3v2 tags run past its end.
int scan_aac_file(const char* name, AacFileInfo* info, uint32_t** seek_table, int* seek_count);

// scan_aac_file over a stream the caller opened (at its first byte); the stream is
// closed in every case. Returns 0 when the scan ran, -1 when a leading ID3v2 tag cannot
// be skipped.
int scan_aac_stream(InputStream* stream, AacFileInfo* info, uint32_t** seek_table, int* seek_count);

// Frees a seek table of scan_aac_file and empties both fields; null fields are ignored.
void seek_table_free(uint32_t** seek_table, int* seek_count);

// The average bitrate in bit/s of frames averaging avg_frame_bytes at sample_rate:
// the byte rate rounded half up, times eight.
int32_t scanner_bitrate(int32_t sample_rate, uint32_t avg_frame_bytes);

// Whole seconds of frames at sample_rate, times 1000; 0 for a rate of 0.
int32_t scanner_length_ms(uint32_t frames, int32_t sample_rate);

// Length in ms of an HTTP body of content_length bytes at bitrate (bit/s), the byte rate
// taken down to a multiple of 16; 0 when that is 0.
int32_t scanner_http_length_ms(uint32_t content_length, int32_t bitrate);
