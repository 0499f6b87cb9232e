// The decoder's per-stream state record behind the opaque DecoderHandle.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/drc.h"
#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/prediction.h"
#include "decoder/dsp/quantization.h"
#include "decoder/sbr/sbr.h"
#include "decoder/syntax/elements.h"

// Most syntax elements one frame may carry; more means a corrupt frame.
constexpr int MAX_SYNTAX_ELEMENTS = 48;

struct OsselDecoderHandle {
    uint8_t adts_header_present;
    uint8_t adif_header_present;
    OsselAdtsLayout adts_layout;  // of the stream's MPEG-4 headers
    uint8_t sf_index;
    OsselObjectType object_type;
    uint8_t channel_configuration;
    uint16_t frame_length;
    uint32_t frame;
    uint8_t initialised;  // 1 once decoder_init set up the filter bank
    uint8_t init_called;  // 1 once decoder_init ran (a second call is refused)
    void* sample_buffer;  // 4 * sample_buffer_samples bytes
    // ossel_decoder_set_channel_order: the PCM's channel i is channel_order[i] in frames of
    // channel_order_count channels (0: element order always).
    uint8_t channel_order[OSSEL_MAX_CHANNELS];
    uint8_t channel_order_count;
    uint8_t window_shape_prev[OSSEL_MAX_CHANNELS];
    uint16_t ltp_lag[OSSEL_MAX_CHANNELS];
    FilterBank fb;
    DrcInfo drc;
    uint32_t pns_state;  // noise substitution generator, PNS_SEED at open
    float* overlap[OSSEL_MAX_CHANNELS];
    float* time_out[OSSEL_MAX_CHANNELS];
    PredState* pred_state[OSSEL_MAX_CHANNELS];
    float* lt_pred_state[OSSEL_MAX_CHANNELS];
    // Per-frame records and buffers, made when a frame first needs them and reused by
    // every later frame (their contents live for one decoder_decode call).
    SyntaxElement* frame_elements[MAX_SYNTAX_ELEMENTS];
    int16_t* frame_quantised[OSSEL_MAX_CHANNELS];
    float* frame_coefficients[OSSEL_MAX_CHANNELS];
    const QuantisationTables* quantisation;  // the process-wide tables
    OsselDecoderConfiguration config;
    // Spectral band replication. sbr_active is decided by the first decoded frame (or by
    // object type 5 or 29 of a headerless stream) and holds for the stream.
    OsselObjectType signalled_object_type;  // what decoder_init found, reported in stream info
    uint8_t sbr_signalled;                  // object type 5 or 29 said so
    uint8_t sbr_decided;
    uint8_t sbr_active;
    uint8_t ps_present;
    uint32_t sample_buffer_samples;                 // capacity of sample_buffer in samples
    SbrElement* sbr_elements[MAX_SYNTAX_ELEMENTS];  // by element position in the frame
    SbrChannel* sbr_channels[OSSEL_MAX_CHANNELS];
    float* sbr_out[OSSEL_MAX_CHANNELS];  // SBR_OUTPUT_LENGTH samples each
    SbrScratch* sbr_scratch;
    // Parametric stereo of a mono core: made when the first frame with its data comes, and
    // in force for the rest of the stream (its right channel uses sbr_channels[1] and
    // sbr_out[1]).
    SbrPs* sbr_ps;
};
