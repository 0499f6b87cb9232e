// Spectral band replication: the records shared by the payload reader, the frequency
// tables, the QMF banks and the high-band generation and adjustment, and the per-channel
// frame entry point. The core band of a frame comes in at the core rate; the output is
// at twice that rate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/bitreader.h"
#include "decoder/sbr/ps.h"

// QMF slots per frame: 16 SBR time slots of 2 QMF slots each for 1024-sample cores.
constexpr int SBR_TIME_SLOTS = 16;
constexpr int SBR_RATE = 2;
constexpr int SBR_SLOTS = SBR_TIME_SLOTS * SBR_RATE;
// Slots of the previous frame the high band generation looks back over (t_HFGen), and
// the offset of the SBR frame's slot 0 in the low-band buffer (t_HFAdj).
constexpr int SBR_HF_GEN = 8;
constexpr int SBR_HF_ADJ = 2;
constexpr int SBR_BUFFER_SLOTS = SBR_SLOTS + SBR_HF_GEN;
// Envelopes and noise floors per frame, and noise bands, at most.
constexpr int SBR_MAX_ENVELOPES = 5;
constexpr int SBR_MAX_NOISE_ENVELOPES = 2;
constexpr int SBR_MAX_NOISE_BANDS = 5;
constexpr int SBR_MAX_PATCHES = 6;
// QMF bands of the synthesis bank; the analysis bank has half as many.
constexpr int SBR_BANDS = 64;
// Output samples per channel and frame.
constexpr int SBR_OUTPUT_LENGTH = SBR_SLOTS * SBR_BANDS;

// extension_type values of a fill element's payload.
constexpr uint32_t EXT_SBR_DATA = 13;
constexpr uint32_t EXT_SBR_DATA_CRC = 14;
// bs_extension_id of parametric stereo data inside sbr_data.
constexpr uint32_t EXTENSION_ID_PS = 2;

enum SbrFrameClass : uint8_t { FIXFIX = 0, FIXVAR = 1, VARFIX = 2, VARVAR = 3 };

struct SbrHeader {
    uint8_t bs_amp_res;
    uint8_t bs_start_freq;
    uint8_t bs_stop_freq;
    uint8_t bs_xover_band;
    uint8_t bs_freq_scale;
    uint8_t bs_alter_scale;
    uint8_t bs_noise_bands;
    uint8_t bs_limiter_bands;
    uint8_t bs_limiter_gains;
    uint8_t bs_interpol_freq;
    uint8_t bs_smoothing_mode;
};

// The frequency band tables derived from a header (all in QMF bands of the 64-band bank).
struct SbrFrequencyTables {
    uint8_t k0, k2;
    uint8_t kx;  // first band of the high band
    uint8_t m;   // bands of the high band
    uint8_t n_master, n_high, n_low, n_q, n_lim;
    uint8_t f_master[SBR_BANDS + 1];
    uint8_t f_high[SBR_BANDS + 1];
    uint8_t f_low[SBR_BANDS + 1];
    uint8_t f_noise[SBR_MAX_NOISE_BANDS + 1];
    uint8_t f_lim[SBR_BANDS + 1];
    uint8_t num_patches;
    uint8_t patch_num_subbands[SBR_MAX_PATCHES];
    uint8_t patch_start_subband[SBR_MAX_PATCHES];
};

// One channel's sbr_data of a frame: the grid, the coded values and the flags.
struct SbrChannelData {
    uint8_t frame_class;
    uint8_t num_env;    // L_E
    uint8_t num_noise;  // L_Q
    uint8_t pointer;    // bs_pointer
    int8_t l_a;         // transient envelope, -1 for none
    uint8_t amp_res;    // bs_amp_res in force for this channel's envelopes
    uint8_t t_env[SBR_MAX_ENVELOPES + 1];
    uint8_t t_q[SBR_MAX_NOISE_ENVELOPES + 1];
    uint8_t freq_res[SBR_MAX_ENVELOPES];
    uint8_t df_env[SBR_MAX_ENVELOPES];
    uint8_t df_noise[SBR_MAX_NOISE_ENVELOPES];
    uint8_t invf_mode[SBR_MAX_NOISE_BANDS];
    uint8_t add_harmonic_flag;
    uint8_t add_harmonic[SBR_BANDS];
    // Decoded (delta-resolved) quantised values: envelope per band of its resolution,
    // noise floor per noise band.
    int16_t env[SBR_MAX_ENVELOPES][SBR_BANDS];
    int16_t noise[SBR_MAX_NOISE_ENVELOPES][SBR_MAX_NOISE_BANDS];
};

// Where parametric stereo data sits inside the frame's SBR payload, for its reader:
// present is 1 when bs_extension_id 2 came up; reader stands on the first bit of
// ps_data and bits is the count of payload bits from there (valid during one
// decoder_decode call).
struct SbrPsExtension {
    uint8_t present;
    BitReader reader;
    uint32_t bits;
};

// The SBR state of one SCE or CPE: its header, tables and the frame's parsed data.
struct SbrElement {
    uint8_t header_seen;  // 1 once a header came and its tables passed their checks
    uint8_t reset;        // 1 when this frame's header changed the tables
    uint8_t frame_valid;  // 1 when this frame's sbr_data was read without fault
    uint8_t channels;     // 1 or 2
    uint8_t bs_coupling;
    SbrHeader header;
    SbrFrequencyTables tables;
    SbrChannelData data[2];
    SbrPsExtension ps;
};

struct SbrComplex {
    float re;
    float im;
};

// The QMF banks' histories slide down a longer buffer by one slot's step per slot and are
// copied back to its top once per this many slots.
constexpr int SBR_QMF_SLIDE_SLOTS = 32;

// What one channel keeps from frame to frame.
struct SbrChannel {
    // QMF analysis input x (320 samples, newest first) at analysis + analysis_offset.
    float analysis[320 + 32 * SBR_QMF_SLIDE_SLOTS];
    // QMF synthesis state v (1280 values, newest first) at synthesis + synthesis_offset.
    float synthesis[1280 + 128 * SBR_QMF_SLIDE_SLOTS];
    uint16_t analysis_offset;
    uint16_t synthesis_offset;
    SbrComplex x_low[SBR_BUFFER_SLOTS][32];
    SbrComplex y[SBR_BUFFER_SLOTS][SBR_BANDS];  // adjusted high band by buffer slot
    uint8_t y_valid_from;  // buffer slots below this hold the previous frame's high band
    // Delta coding across frames.
    int16_t env_prev[SBR_BANDS];
    uint8_t freq_res_prev;
    int16_t noise_prev[SBR_MAX_NOISE_BANDS];
    // Chirp factors.
    uint8_t invf_mode_prev[SBR_MAX_NOISE_BANDS];
    float bw_prev[SBR_MAX_NOISE_BANDS];
    // Gain smoothing history, by band of the high band: the last 4 slots' gains.
    // A ring: the slot before the current one is row temp_pos, older ones follow.
    float g_temp[4][SBR_BANDS];
    float q_temp[4][SBR_BANDS];
    uint8_t temp_pos;
    uint8_t smoothing_primed;
    uint8_t sine_prev[SBR_BANDS];  // sinusoid present in the last envelope, by band
    uint8_t l_a_at_end;            // the previous frame's transient lay at its end
    uint16_t index_noise;
    uint8_t index_sine;
    uint8_t had_data;  // the previous frame had valid SBR data
    // Dequantised values of the current frame.
    float e_orig[SBR_MAX_ENVELOPES][SBR_BANDS];
    float q_orig[SBR_MAX_NOISE_ENVELOPES][SBR_MAX_NOISE_BANDS];
};

// Scratch of one channel's processing (one per handle, reused).
struct SbrScratch {
    SbrComplex x_high[SBR_BUFFER_SLOTS][SBR_BANDS];
    // The frame's QMF matrix for the synthesis of a channel without parametric stereo.
    float synthesis_in[SBR_SLOTS][SBR_BANDS][2];
    // The QMF banks run their eight-slot AVX form (set by sbr_scratch_init where the
    // processor has AVX; either form gives the same results).
    bool use_avx;
};

// Prepares the scratch; returns true (it allocates nothing; kept so that a later scratch
// needing memory has its place). sbr_scratch_free applies after it.
bool sbr_scratch_init(SbrScratch* scratch);

// Releases what sbr_scratch_init made (nothing at present); a second call does nothing.
void sbr_scratch_free(SbrScratch* scratch);

// Reads an SBR payload (the bits after extension_type, bits of them) for the element;
// extension_type is EXT_SBR_DATA or EXT_SBR_DATA_CRC (checked; a mismatch drops the frame's
// data). channels is 1 for an SCE, 2 for a CPE; sample_rate the output rate. Sets
// element->frame_valid; never reads more than bits bits of the payload.
void sbr_read_payload(SbrElement* element, BitReader* r, uint32_t bits, uint32_t extension_type,
                      uint8_t channels, uint32_t sample_rate);

// Derives the frequency tables of header at output rate sample_rate; false when the
// header gives tables that fail their checks (tables then undefined).
bool sbr_derive_tables(SbrFrequencyTables* tables, const SbrHeader& header, uint32_t sample_rate);

// Clears a channel's state (a new stream, or after a seek).
void sbr_channel_reset(SbrChannel* channel);

// Clears a channel's state for a frame that does not follow the last one (a seek) but
// keeps the last envelope and noise floor values, which the next frame's differences in
// time refer to: taken against zeros they would leave the high band's levels wrong until a
// frame coded in frequency (several frames), taken against the last ones they are near.
void sbr_channel_restart(SbrChannel* channel);

// One channel's frame: core holds 1024 core-rate samples (16-bit scale), out receives 2048
// samples at twice the rate. element null (or without valid data) upsamples the core band
// alone. ch is the element's channel, 0 or 1.
void sbr_process_channel(SbrChannel* channel, SbrScratch* scratch, const SbrElement* element,
                         int ch, const float* core, float* out);

// Parametric stereo of a single channel element: its parsed data, its state and the
// frame's left and right QMF matrices.
struct SbrPs {
    PsData data;
    PsState state;
    float left[SBR_SLOTS + PS_HYBRID_LOOKAHEAD][SBR_BANDS][2];
    float right[SBR_SLOTS][SBR_BANDS][2];
};

// A single channel element's frame with parametric stereo: like sbr_process_channel, then
// the mono QMF matrix turned into two by ps (its data read for this frame, or held), and
// those synthesised into out_left with channel's bank and into out_right with right's.
void sbr_process_channel_ps(SbrChannel* channel, SbrChannel* right, SbrScratch* scratch,
                            const SbrElement* element, SbrPs* ps, const float* core,
                            float* out_left, float* out_right);

// Resolves the delta coding of the element's frame against each channel's previous values
// and dequantises envelopes and noise floors into the channel states (a coupled pair needs
// both channels at once). channels holds element->channels states. Clears
// element->frame_valid when the values leave their range.
void sbr_decode_element(SbrElement* element, SbrChannel* const* channels);
