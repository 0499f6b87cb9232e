// Records of one frame's channel syntax: the syntax element, the individual channel
// stream with its stream info, and the side data of its tools. Filled by the readers
// in decoder/syntax and consumed by the spectral tools in decoder/dsp within the same
// frame.
#pragma once

#include <cstdint>

// id_syn_ele values.
enum ElementId : uint8_t {
    ID_SCE = 0,
    ID_CPE = 1,
    ID_CCE = 2,
    ID_LFE = 3,
    ID_DSE = 4,
    ID_PCE = 5,
    ID_FIL = 6,
    ID_END = 7,
};

enum WindowSequence : uint8_t {
    ONLY_LONG_SEQUENCE = 0,
    LONG_START_SEQUENCE = 1,
    EIGHT_SHORT_SEQUENCE = 2,
    LONG_STOP_SEQUENCE = 3,
};

// Section codebooks with a meaning of their own.
enum Codebook : uint8_t {
    ZERO_HCB = 0,
    ESC_HCB = 11,
    NOISE_HCB = 13,
    INTENSITY_HCB2 = 14,
    INTENSITY_HCB = 15,
};

// Array limits of the records below.
constexpr int MAX_WINDOW_GROUPS = 8;
constexpr int MAX_SECTIONS = 120;    // sections, or bands, per group
constexpr int MAX_SFB = 51;          // scale factor bands of the largest band table
constexpr int MAX_SWB_OFFSETS = 52;  // band offsets including the window length
constexpr int MAX_PRED_SFB = 41;
constexpr int MAX_LTP_SFB = 40;
constexpr int MAX_TNS_FILTERS = 4;
constexpr int MAX_TNS_COEFS = 32;

struct PulseInfo {
    uint8_t number_pulse;  // pulses - 1
    uint8_t pulse_start_sfb;
    uint8_t pulse_offset[4];
    uint8_t pulse_amp[4];
};

struct TnsInfo {
    uint8_t n_filt[8];
    uint8_t coef_res[8];
    uint8_t length[8][MAX_TNS_FILTERS];
    uint8_t order[8][MAX_TNS_FILTERS];
    uint8_t direction[8][MAX_TNS_FILTERS];
    uint8_t coef_compress[8][MAX_TNS_FILTERS];
    uint8_t coef[8][MAX_TNS_FILTERS][MAX_TNS_COEFS];  // raw unsigned codes
};

struct PredInfo {
    uint8_t limit;  // bands with a prediction_used flag
    uint8_t predictor_reset;
    uint8_t predictor_reset_group_number;
    uint8_t prediction_used[MAX_PRED_SFB];
};

struct LtpInfo {
    uint8_t last_band;  // ltp_long_used flags read
    uint8_t ltp_data_present;
    uint16_t ltp_lag;
    uint8_t ltp_lag_update;  // low delay only
    uint8_t ltp_coef;
    uint8_t ltp_long_used[MAX_SFB];
};

struct IcStream {
    // stream info (ics_info and what follows from it)
    uint8_t max_sfb;
    uint8_t num_swb;
    uint8_t num_window_groups;
    uint8_t num_windows;
    uint8_t window_sequence;
    uint8_t window_group_length[8];
    uint8_t window_shape;
    uint8_t scale_factor_grouping;
    uint16_t sect_sfb_offset[MAX_WINDOW_GROUPS][MAX_SECTIONS];
    uint16_t swb_offset[MAX_SWB_OFFSETS];
    // section data
    uint8_t sect_cb[MAX_WINDOW_GROUPS][MAX_SECTIONS];
    uint16_t sect_start[MAX_WINDOW_GROUPS][MAX_SECTIONS];
    uint16_t sect_end[MAX_WINDOW_GROUPS][MAX_SECTIONS];
    uint8_t sfb_cb[MAX_WINDOW_GROUPS][MAX_SECTIONS];
    uint8_t num_sec[MAX_WINDOW_GROUPS];
    // scale factors and stereo side data
    uint8_t global_gain;
    int16_t scale_factors[MAX_WINDOW_GROUPS][MAX_SFB];
    uint8_t ms_mask_present;
    uint8_t ms_used[MAX_WINDOW_GROUPS][MAX_SFB];
    uint8_t noise_used;
    // tool flags and data
    uint8_t pulse_data_present;
    uint8_t tns_data_present;
    uint8_t gain_control_data_present;
    uint8_t predictor_data_present;
    // The spectral reader wrote the dequantised, scaled spectrum (no quantised values).
    uint8_t spectrum_dequantised;
    PulseInfo pul;
    TnsInfo tns;
    PredInfo pred;
    LtpInfo ltp;
    LtpInfo ltp2;  // second channel's LTP data of a pair with common window
};

constexpr uint8_t NO_CHANNEL = 255;

struct SyntaxElement {
    uint8_t element_id;      // ID_SCE, ID_CPE or ID_LFE
    uint8_t channel;         // first (or only) channel number
    uint8_t paired_channel;  // second channel of a pair, NO_CHANNEL otherwise
    uint8_t element_instance_tag;
    uint8_t common_window;
    IcStream ics[2];
};
