// The scanner's reading of ADTS and ADIF header bytes into AacFileInfo fields, and its
// arithmetic. Portable code over bytes, shared by the scanner and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The sampling frequency table of the scanner, indexed by the four-bit index 0 ... 11.
extern const int32_t scanner_sample_rates[12];

// Bytes of an ADTS header the scanner reads per frame (without the CRC).
constexpr uint32_t SCAN_ADTS_HEADER_BYTES = 7;
// Bytes of the ADIF header the scanner looks at after "ADIF": the fields it takes lie
// within them even when a copyright_id moves them on by nine bytes.
constexpr size_t SCAN_ADIF_HEADER_BYTES = 30;

// The rate of a sampling-frequency index; 0 for the reserved indices 12 ... 15.
int32_t scanner_rate_of_index(uint32_t index);

// Whether the two bytes start an ADTS header as the scanner recognises one: the twelve-bit
// syncword and layer 00.
bool scanner_adts_sync(const uint8_t* bytes);

// The frame length of the ADTS header h (SCAN_ADTS_HEADER_BYTES bytes): the MPEG-2 layout
// when mpeg2 (the first frame's ID bit) is set or emphasis is clear, else the MPEG-4
// layout with the two-bit emphasis field.
uint32_t scanner_adts_frame_length(const uint8_t* h, bool mpeg2, bool emphasis);

// Fills mpeg_version, object_type, channels and the header type from the stream's first
// ADTS header h (SCAN_ADTS_HEADER_BYTES bytes); returns its sampling-frequency index.
uint32_t scanner_read_first_adts_header(const uint8_t* h, AacFileInfo* info);

// Fills header_type, bitrate, object_type and sample_rate from the n bytes that follow
// "ADIF" (missing bytes count as zero; only the first SCAN_ADIF_HEADER_BYTES are looked at).
void scanner_read_adif_header(const uint8_t* bytes, size_t n, AacFileInfo* info);

// The average bitrate in bit/s of frames averaging avg_frame_bytes at sample_rate:
// the byte rate rounded half up, times eight.
int32_t scanner_bitrate(int32_t sample_rate, uint32_t avg_frame_bytes);

// Whole seconds of frames at sample_rate, times 1000; 0 for a rate of 0.
int32_t scanner_length_ms(uint32_t frames, int32_t sample_rate);

// Length in ms of an HTTP body of content_length bytes at bitrate (bit/s), the byte rate
// taken down to a multiple of 16; 0 when that is 0.
int32_t scanner_http_length_ms(uint32_t content_length, int32_t bitrate);
