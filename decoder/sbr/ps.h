// Parametric stereo: the ps_data reader and the processing that turns the mono QMF matrix
// of a single channel element's SBR frame into a left and a right matrix (hybrid analysis,
// decorrelation, mixing with parameters interpolated across envelopes, hybrid synthesis).
#pragma once

#include <cstdint>

#include "decoder/bitreader.h"

// Envelopes per frame: four coded, plus one repeating the last up to the frame's end.
constexpr int PS_MAX_ENVELOPES = 5;
// Parameter bands of the finest resolution.
constexpr int PS_MAX_PAR_BANDS = 34;
// QMF slots a frame has at most (32 for 1024-sample cores, 30 for 960).
constexpr int PS_MAX_TIME_SLOTS = 32;
// The hybrid filters are centred 13-tap filters: each output slot needs the 6 slots after it
// of the QMF bands they split, so the matrix handed to ps_apply carries 6 slots beyond the
// frame for those bands.
constexpr int PS_HYBRID_LOOKAHEAD = 6;
// QMF bands the hybrid filters split at most (bands 0..4 in the 34-band configuration).
constexpr int PS_HYBRID_QMF_BANDS = 5;
// Bands k of the 34-band configuration (hybrid bands, then QMF bands): the larger one.
constexpr int PS_MAX_BANDS = 91;
constexpr int PS_QMF_BANDS = 64;
// Delay line length of the decorrelator's input: the 14-slot delay of the middle bands.
constexpr int PS_DELAY_HISTORY = 14;
// Longest all-pass link delay.
constexpr int PS_MAX_LINK_DELAY = 5;

// The parsed ps_data of an element. The header fields stay in force until the next header;
// the parameters of the frame's last envelope are the reference of the next frame's
// time-delta coding and are held when a frame brings none.
struct PsData {
    uint8_t header_seen;  // a ps_data header has come since the reset
    // Header (enable_ps_header) fields in force.
    uint8_t enable_iid;
    uint8_t iid_mode;
    uint8_t enable_icc;
    uint8_t icc_mode;
    uint8_t enable_ext;
    // This frame.
    uint8_t enable_ipdopd;
    uint8_t frame_class;
    uint8_t num_env;  // envelopes after the read (1..5), the repeated one included
    // border_position[0] = -1; envelope e covers slots border_position[e] + 1 ..
    // border_position[e + 1], its parameters reached at the last of them.
    int8_t border_position[PS_MAX_ENVELOPES + 1];
    // Quantised parameters per envelope and parameter band (of the band count of their
    // mode; bands above it are zero).
    int8_t iid_par[PS_MAX_ENVELOPES][PS_MAX_PAR_BANDS];
    int8_t icc_par[PS_MAX_ENVELOPES][PS_MAX_PAR_BANDS];
    int8_t ipd_par[PS_MAX_ENVELOPES][PS_MAX_PAR_BANDS];
    int8_t opd_par[PS_MAX_ENVELOPES][PS_MAX_PAR_BANDS];
    // Band counts of the last envelope's parameters (0 when disabled).
    uint8_t last_nr_iid;
    uint8_t last_nr_icc;
    uint8_t last_nr_ipdopd;
};

// Bands k of a slot in the working planes: the 91 of the 34-band configuration, padded.
constexpr int PS_BAND_STRIDE = 96;
// All-pass bands (50 in the 34-band configuration), padded.
constexpr int PS_ALLPASS_STRIDE = 56;

// What an element's parametric stereo keeps from frame to frame, and its working planes.
// The planes are slot-major (one row of bands per slot, real and imaginary parts apart) so
// that every step runs across bands.
struct PsState {
    uint8_t use_34;  // configuration of the last frame: 34 bands (1) or 20 (0)
    uint8_t primed;  // a frame has been processed since the reset
    uint8_t top;     // bands k processed in the last frame
    // Hybrid analysis input history: the last 6 slots of the frame before, bands 0..4.
    float hybrid_history[PS_HYBRID_QMF_BANDS][PS_HYBRID_LOOKAHEAD][2];
    // Decorrelator: per parameter band, the peak-decayed and smoothed powers.
    float peak_decay_nrg[PS_MAX_PAR_BANDS];
    float power_smooth[PS_MAX_PAR_BANDS];
    float peak_decay_diff_smooth[PS_MAX_PAR_BANDS];
    // The hybrid-domain mono signal: rows 0..13 the last 14 slots of the frame before (the
    // decorrelator's delays reach back that far), then the frame's slots.
    float s_re[PS_DELAY_HISTORY + PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    float s_im[PS_DELAY_HISTORY + PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    // All-pass link delay lines: rows 0..4 the last 5 values before the frame, then the
    // frame's.
    float link_re[3][PS_MAX_LINK_DELAY + PS_MAX_TIME_SLOTS][PS_ALLPASS_STRIDE];
    float link_im[3][PS_MAX_LINK_DELAY + PS_MAX_TIME_SLOTS][PS_ALLPASS_STRIDE];
    // The frame's decorrelated signal (then its right channel) and left channel.
    float d_re[PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    float d_im[PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    float l_re[PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    float l_im[PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    // Mixing matrix (h11, h12, h21, h22; real and imaginary parts) at the end of the frame
    // before, per parameter band of the last frame's configuration.
    float h_prev[4][PS_MAX_PAR_BANDS][2];
    // IPD/OPD phase smoothing: the two envelopes before, per band (indices 0..7).
    uint8_t ipd_hist[17][2];
    uint8_t opd_hist[17][2];
};

// Clears the parsed data (no header seen, parameters zero: the output is the mono signal
// on both sides until a header comes).
void ps_data_reset(PsData* data);

// Clears the processing state (a new stream, or after a seek).
void ps_state_reset(PsState* state);

// Reads one ps_data from r, using at most bits bits; num_time_slots is the frame's QMF slot
// count (30 or 32). Returns the bits read, or -1 on corrupt data (a bad codeword, a
// reserved mode, a parameter out of its range, borders out of order, more bits than bits):
// data then holds the last valid parameters over the whole frame and its header fields are
// unchanged, and the reader stands where it stood plus whatever it consumed.
int ps_read_data(PsData* data, BitReader* r, uint32_t bits, int num_time_slots);

// Sets data to hold the last valid parameters over the whole frame (for a frame whose
// ps_data is missing or was corrupt).
void ps_hold_parameters(PsData* data, int num_time_slots);

// Turns the mono QMF matrix in left (rows 0 .. num_time_slots - 1, 64 bands each, re and
// im; rows num_time_slots .. num_time_slots + 5 are read for bands 0..4 only, the next
// frame's first slots) into the left matrix, in place, and the right matrix in right
// (rows 0 .. num_time_slots - 1). num_time_slots is at most PS_MAX_TIME_SLOTS; num_bands
// (1..64) is the number of QMF bands that may carry signal: the input above them is taken
// as zero and the output there is zero.
void ps_apply(PsState* state, const PsData* data, float (*left)[PS_QMF_BANDS][2],
              float (*right)[PS_QMF_BANDS][2], int num_time_slots, int num_bands);

// ps_apply in its SSE2 form (avx false) or its AVX form (avx true: only where the processor
// has it); both give the same results. ps_apply picks the AVX form where it runs.
void ps_apply_form(bool avx, PsState* state, const PsData* data, float (*left)[PS_QMF_BANDS][2],
                   float (*right)[PS_QMF_BANDS][2], int num_time_slots, int num_bands);

// The hybrid analysis alone (exposed for tests): splits QMF bands 0..4 of x, x[band][row]
// with row r holding slot r - 6 (rows 0 .. num_time_slots + 11), into the hybrid bands of
// the 20- or 34-band configuration: out_re/out_im[n][k] for k below the hybrid band count
// (10 or 32) and slots n = 0 .. num_time_slots - 1.
void ps_hybrid_analysis(const float (*x)[PS_MAX_TIME_SLOTS + 2 * PS_HYBRID_LOOKAHEAD][2],
                        bool use_34, float (*out_re)[PS_BAND_STRIDE],
                        float (*out_im)[PS_BAND_STRIDE], int num_time_slots);
