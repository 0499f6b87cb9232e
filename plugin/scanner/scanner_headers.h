// The scanner's reading of ADTS and ADIF header fields into AacFileInfo fields, and its
// arithmetic. Portable code, shared by the scanner and its fuzz target; the ADTS headers
// themselves are read through the frame reader's walk (SCANNER_WALK).
#pragma once

#include <ossel/adts.h>

#include <cstddef>
#include <cstdint>

#include "plugin/frame_reader/frame_reader.h"

struct AacFileInfo {
    int32_t mpeg_version;  // 2 or 4 for ADTS, 2 without a recognised header, 0 for ADIF
    int32_t channels;      // ADTS channel_configuration of the first frame
    int32_t sample_rate;   // Hz; 0 for a reserved sampling-frequency index
    int32_t bitrate;       // bits per second; 0 when it cannot be computed
    int32_t length_ms;     // ADTS only
    int32_t object_type;   // the two-bit profile: 0 Main, 1 LC, 2 SSR, 3 LTP
    int32_t header_type;   // a HeaderType
    // HE-AAC, seen in the first frame: spectral band replication (sample_rate is then the
    // output's, twice the core's, and channels at least 2), and parametric stereo with it.
    int32_t sbr_present;
    int32_t ps_present;
};

// What one frame decoded through a fresh handle shows that no header tells: whether the
// stream carries SBR (implicit signalling, as playback learns it), and PS with it.
struct SbrProbe {
    bool decoded;  // the frame decoded: the flags are the decoder's
    bool sbr_present;
    bool ps_present;
};

// Decodes the first frame of the n bytes at bytes (from a stream's start: an ADTS frame, an
// ADIF header and the frame after it, or a headerless raw data block, read with the
// decoder's default configuration as playback reads it) through a fresh handle. Nothing
// is decoded, and nothing found, when bytes is null, n is 0 or memory runs out.
SbrProbe scanner_probe_sbr(const uint8_t* bytes, size_t n);

// The profile of a stream with SBR: "HE-AAC v2" with parametric stereo, "HE-AAC" without;
// null for a stream without SBR (its object type names it).
const char* scanner_he_profile_name(const AacFileInfo& info);

// Makes info's rate and channels the output's once its first frame showed SBR (sbr_present
// set): twice the core's rate, a mono core as two channels. Length and bitrate, taken
// from the core's rate, stay as they are.
void scanner_apply_sbr(AacFileInfo* info);

// Bytes of the ADIF header the scanner looks at after "ADIF": the fields it takes lie
// within them even when a copyright_id moves them on by nine bytes.
constexpr size_t SCAN_ADIF_HEADER_BYTES = 30;

// The rate of a sampling-frequency index (the decoder's table); 0 for the reserved
// indices 12 ... 15.
int32_t scanner_rate_of_index(uint32_t index);

// Fills mpeg_version, object_type, channels and the header type from the stream's first
// ADTS header; returns its sampling-frequency index.
uint32_t scanner_read_first_adts_header(const OsselAdtsHeader& h, AacFileInfo* info);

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
