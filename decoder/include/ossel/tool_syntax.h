// What fixture tools need of the decoder to write AAC frames of their own: the band
// layout of a window sequence, the forward filter bank, TNS analysis filtering, and a
// reader that maps a raw data block onto its elements and the bit positions of their
// parts, so that a tool can copy or reorder them. Built as the library
// ossel_tool_syntax from the decoder's sources; the shipped decoder does not contain it.
// Plain functions over caller-owned records, any thread (a filter bank is used by one
// thread at a time).
#pragma once

#include <ossel/decoder.h>

#include <cstddef>
#include <cstdint>

// id_syn_ele values.
constexpr uint8_t OSSEL_TOOL_ID_SCE = 0;
constexpr uint8_t OSSEL_TOOL_ID_CPE = 1;
constexpr uint8_t OSSEL_TOOL_ID_CCE = 2;
constexpr uint8_t OSSEL_TOOL_ID_LFE = 3;
constexpr uint8_t OSSEL_TOOL_ID_DSE = 4;
constexpr uint8_t OSSEL_TOOL_ID_PCE = 5;
constexpr uint8_t OSSEL_TOOL_ID_FIL = 6;
constexpr uint8_t OSSEL_TOOL_ID_END = 7;

// window_sequence values.
constexpr uint8_t OSSEL_TOOL_ONLY_LONG_SEQUENCE = 0;
constexpr uint8_t OSSEL_TOOL_LONG_START_SEQUENCE = 1;
constexpr uint8_t OSSEL_TOOL_EIGHT_SHORT_SEQUENCE = 2;
constexpr uint8_t OSSEL_TOOL_LONG_STOP_SEQUENCE = 3;

// Section codebooks with a meaning of their own: no spectral data, and the escape book.
constexpr uint8_t OSSEL_TOOL_ZERO_HCB = 0;
constexpr uint8_t OSSEL_TOOL_ESC_HCB = 11;

// Array limits of the records below.
constexpr int OSSEL_TOOL_MAX_WINDOW_GROUPS = 8;
constexpr int OSSEL_TOOL_MAX_SFB = 51;           // bands of the largest band table
constexpr int OSSEL_TOOL_MAX_GROUP_BANDS = 120;  // bands of one group's windows together
constexpr int OSSEL_TOOL_MAX_TNS_FILTERS = 4;
constexpr int OSSEL_TOOL_MAX_TNS_COEFS = 32;

// The bands of one window sequence at one rate.
struct OsselToolBandLayout {
    uint8_t num_windows;
    uint8_t num_window_groups;
    uint8_t window_group_length[OSSEL_TOOL_MAX_WINDOW_GROUPS];
    uint8_t num_swb;  // bands of one window
    // First line of each band within a window; swb_offset[num_swb] is the window length.
    uint16_t swb_offset[OSSEL_TOOL_MAX_SFB + 1];
    // First line of band b of group g, counted from the group's first line, with the
    // group's windows interleaved band by band (as the spectral data is coded).
    uint16_t sect_sfb_offset[OSSEL_TOOL_MAX_WINDOW_GROUPS][OSSEL_TOOL_MAX_GROUP_BANDS];
};

// Fills layout for window_sequence and scale_factor_grouping (its 7 bits; used for eight
// short windows) at sampling frequency index sf_index, for object_type frames of
// frame_length lines (bands reaching past a window are left out). Never fails: an index
// above 11 gives no bands (num_swb 0).
void ossel_tool_band_layout(OsselToolBandLayout* layout, uint8_t window_sequence,
                            uint8_t scale_factor_grouping, uint8_t sf_index,
                            OsselObjectType object_type, uint16_t frame_length);

// The forward filter bank (windowing and forward MDCT) of frames of 1024 lines and of
// low-delay frames of 512; owned by the caller from open to close.
struct OsselToolFilterBank;

// Returns a filter bank, or null when memory runs out.
OsselToolFilterBank* ossel_tool_filter_bank_open();

// Frees fb; null is ignored.
void ossel_tool_filter_bank_close(OsselToolFilterBank* fb);

// Analyses one frame: time holds 2 * frame_length samples (the previous frame's and this
// one's), spectrum receives frame_length coefficients in window order (for eight short
// windows each window's frame_length / 8 one after another). window_shape_prev is the
// previous frame's shape, which the rising half of the first window takes. The
// decoder's synthesis of the result, overlapped with its neighbours, gives back the
// signal. frame_length is 1024, or 512 for OsselObjectType::LD (long windows only).
// Returns false, writing nothing, for another length or eight short windows in a
// low-delay frame.
bool ossel_tool_forward_filter_bank(OsselToolFilterBank* fb, uint8_t window_sequence,
                                    uint8_t window_shape, uint8_t window_shape_prev,
                                    const float* time, float* spectrum, OsselObjectType object_type,
                                    uint16_t frame_length);

// One TNS filter as transmitted (raw coefficient codes).
struct OsselToolTnsFilter {
    uint8_t length;
    uint8_t order;
    uint8_t direction;
    uint8_t coef_compress;
    uint8_t coef[OSSEL_TOOL_MAX_TNS_COEFS];
};

// The TNS filters of one window.
struct OsselToolTnsWindow {
    uint8_t n_filt;
    uint8_t coef_res;
    OsselToolTnsFilter filter[OSSEL_TOOL_MAX_TNS_FILTERS];
};

// Filters spectrum (frame_length lines, window order) with the all-zero filters of tns
// (8 windows; those past the sequence's windows are not read): the inverse of the
// decoder's all-pole TNS filtering of a stream coded with these filters,
// window_sequence, scale_factor_grouping and max_sfb bands, so that decoding the result
// gives back spectrum. Never fails (the filters are bounded by the band layout as the
// decoder bounds them).
void ossel_tool_tns_analysis(float* spectrum, const OsselToolTnsWindow* tns,
                             uint8_t window_sequence, uint8_t scale_factor_grouping,
                             uint8_t max_sfb, uint8_t sf_index, OsselObjectType object_type,
                             uint16_t frame_length);

// Bit positions, counted from the first bit of the data read, of the parts of one
// individual channel stream that the error-resilient layout orders differently.
struct OsselToolStreamParts {
    uint64_t start;                  // global_gain
    uint64_t tns_flag_end;           // after tns_data_present
    uint64_t tns_data_end;           // after tns_data (tns_flag_end without it)
    uint64_t gain_control_flag_end;  // after gain_control_data_present
    uint64_t end;                    // after spectral_data
};

// One element of a raw data block.
struct OsselToolElement {
    uint8_t id;            // its id_syn_ele
    uint64_t start;        // first bit after id_syn_ele
    uint64_t body_start;   // first bit of the first stream (SCE, LFE, CPE); end otherwise
    uint8_t stream_count;  // individual channel streams: 1 (SCE, LFE), 2 (CPE), 0 otherwise
    OsselToolStreamParts stream[2];
    uint64_t end;  // first bit after the element
};

// Reads the raw data block of object_type MAIN, LC or LTP frames (1024 lines, each
// element behind its id_syn_ele, ID_END last) that starts at bit first_bit of data
// (length bytes readable), at sampling frequency index sf_index. Fills elements[0..
// *count) in stream order, ID_END not included (fill, data stream and program config
// elements are read and listed with no streams), and *end_bit with the bit after
// ID_END. Returns OsselError::NONE; OsselError::COUPLING for a coupling channel element,
// OsselError::GAIN_CONTROL for gain control data, OsselError::TOO_MANY_ELEMENTS when
// more than capacity elements come, OsselError::DATA_EXHAUSTED when the block runs past
// the data, or the decoder's error for a stream it cannot read; *count and *end_bit then
// say how far it got. Reads only the length bytes given.
OsselError ossel_tool_read_raw_data_block(const uint8_t* data, size_t length, uint64_t first_bit,
                                          uint8_t sf_index, OsselObjectType object_type,
                                          OsselToolElement* elements, size_t capacity,
                                          size_t* count, uint64_t* end_bit);
