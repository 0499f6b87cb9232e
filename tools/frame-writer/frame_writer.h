// A writer of raw AAC frames for test fixtures: the frames the decoder's readers parse,
// built from records that name every field, for the object types no encoder here
// writes (error-resilient LC and LTP, low delay) and for long-term prediction data.
// Also rewrites ADTS frames into the error-resilient element layout, and wraps frames
// in ADTS headers or in a minimal MP4 file that other decoders read.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/syntax/ics.h"

namespace frame_writer {

// Most-significant-bit-first bit writer.
struct BitWriter {
    std::vector<uint8_t> data;
    uint64_t bits = 0;

    // Appends the low n bits (0..32) of value.
    void put(uint32_t value, int n);
    // Appends bits [from, to) of a byte buffer, counted from its first bit.
    void copy(const uint8_t* source, uint64_t from, uint64_t to);
    // Pads with zero bits to a byte boundary.
    void align();
};

// TNS filters of one window, as transmitted (raw coefficient codes).
struct TnsFilter {
    uint8_t length = 0;
    uint8_t order = 0;
    uint8_t direction = 0;
    uint8_t coef_compress = 0;
    uint8_t coef[MAX_TNS_COEFS] = {};
};
struct TnsWindow {
    uint8_t n_filt = 0;
    uint8_t coef_res = 0;
    TnsFilter filter[MAX_TNS_FILTERS];
};

// Long-term prediction data of one channel.
struct LtpData {
    bool present = false;
    uint16_t lag = 0;
    bool lag_update = true;  // low delay: false sends no lag
    uint8_t coef = 0;
    uint8_t long_used[MAX_SFB] = {};
};

// One individual channel stream. Scale factors and codebooks are per group and band;
// q holds the quantised spectrum in bitstream order (for eight short windows each group's
// bands with their windows one after another, as the spectral reader stores them).
struct Channel {
    uint8_t window_sequence = ONLY_LONG_SEQUENCE;
    uint8_t window_shape = 0;
    uint8_t max_sfb = 0;
    uint8_t scale_factor_grouping = 0;
    uint8_t global_gain = 100;
    uint8_t sfb_cb[MAX_WINDOW_GROUPS][MAX_SFB] = {};
    int16_t scale_factors[MAX_WINDOW_GROUPS][MAX_SFB] = {};
    std::vector<int16_t> q;
    bool tns_present = false;
    TnsWindow tns[8];
    LtpData ltp;
};

// One channel element: ID_SCE, ID_LFE (ch[0] only) or ID_CPE.
struct Element {
    uint8_t id = ID_SCE;
    uint8_t tag = 0;
    bool common_window = false;
    uint8_t ms_mask_present = 0;
    uint8_t ms_used[MAX_WINDOW_GROUPS][MAX_SFB] = {};
    Channel ch[2];
};

// Element kinds of the fixed layout of channel configuration 1..7 (empty otherwise).
std::vector<uint8_t> configuration_elements(int channel_configuration);
// Channels the configuration decodes (8 for 7).
int configuration_channels(int channel_configuration);

// Band structure of a channel for the decoder's tables: fills window groups, num_swb,
// swb_offset and sect_sfb_offset of ics from window_sequence and scale_factor_grouping.
void band_layout(IcStream* ics, uint8_t window_sequence, uint8_t grouping, uint8_t sf_index,
                 OsselObjectType object_type, uint16_t frame_length);

// Writes one raw data block: for object types below 17 every element behind its
// id_syn_ele, then ID_END; for 17 and above the elements alone. Byte-aligned.
// Throws std::runtime_error for values the syntax cannot carry.
std::vector<uint8_t> write_frame(const std::vector<Element>& elements, OsselObjectType object_type,
                                 uint8_t sf_index, uint16_t frame_length);

// ADTS stream (MPEG-4 headers without emphasis, no CRC) of frames of object type 0..3.
std::vector<uint8_t> adts_stream(const std::vector<std::vector<uint8_t>>& frames,
                                 OsselObjectType object_type, uint8_t sf_index,
                                 uint8_t channel_configuration);

// AudioSpecificConfig for the object type (MPEG-4 audio object type numbering: the
// decoder's 0..3 are written as 1..4), with frameLengthFlag 0 and, for the
// error-resilient types, no resilience tools and epConfig 0.
std::vector<uint8_t> audio_specific_config(OsselObjectType object_type, uint8_t sf_index,
                                           uint8_t channel_configuration);

// A minimal MP4 file with one audio track holding one sample per frame.
std::vector<uint8_t> mp4_file(const std::vector<std::vector<uint8_t>>& frames,
                              const std::vector<uint8_t>& asc, uint32_t sample_rate, int channels,
                              uint16_t frame_length);

// What rewrite_adts produced.
struct Rewritten {
    std::vector<std::vector<uint8_t>> frames;
    uint8_t sf_index = 0;
    uint8_t channel_configuration = 0;
    OsselObjectType source_object_type = OsselObjectType::MAIN;
};

// Reads an ADTS stream of object type 1 (LC) or 3 (LTP) and rewrites every raw data
// block into the error-resilient layout of object_type 17 or 19: the channel elements
// without id_syn_ele and ID_END, each stream's TNS data moved behind its gain control
// flag, fill, data stream and program config elements dropped. Throws
// std::runtime_error when a frame cannot be parsed or its elements do not follow the
// fixed layout of the header's channel configuration.
Rewritten rewrite_adts(const std::vector<uint8_t>& adts, OsselObjectType object_type);

// Options of synthesise.
struct SynthOptions {
    OsselObjectType object_type = OsselObjectType::LD;
    uint32_t sample_rate = 48000;
    int channel_configuration = 1;
    int frames = 40;
    uint32_t seed = 1;
    double amplitude = 0.1;          // of the test signal, full scale 1.0
    bool switch_windows = false;     // start / eight short / stop sequences now and then
    bool switch_shapes = false;      // window shape chosen per frame
    bool tns = false;                // TNS filters in some frames
    int tns_order = 8;               // largest order of a long-window TNS filter
    bool ms = false;                 // mid/side in channel pairs
    bool independent_pairs = false;  // channel pairs without common window now and then
    bool ltp = false;                // long-term prediction data in some long frames
    int ltp_lag_update_zero = 0;     // low delay: percentage of LTP frames sending no lag
    int max_sfb_below = 0;           // long windows code num_swb - this many bands at most
};

// Frames made from a synthetic signal (tones, noise and clicks per channel): analysed
// with the decoder's own forward filter bank, quantised band by band, with TNS, M/S and
// LTP side data chosen pseudo-randomly from the seed. The LTP data is valid but not
// chosen to help: decoders must agree on what it predicts, not on how well.
std::vector<std::vector<Element>> synthesise(const SynthOptions& options);

}  // namespace frame_writer
