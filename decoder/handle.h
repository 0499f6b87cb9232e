// The decoder's per-stream state record behind the opaque DecoderHandle.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/drc.h"
#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/prediction.h"
#include "decoder/dsp/quantization.h"
#include "decoder/syntax/elements.h"

// Most syntax elements one frame may carry; more means a corrupt frame.
constexpr int MAX_SYNTAX_ELEMENTS = 48;

struct OsselDecoderHandle {
    uint8_t adts_header_present;
    uint8_t adif_header_present;
    uint8_t adts_layout;  // AdtsLayout of the stream's MPEG-4 headers
    uint8_t sf_index;
    uint8_t object_type;
    uint8_t channel_configuration;
    uint16_t frame_length;
    uint32_t frame;
    uint8_t initialised;  // 1 once decoder_init set up the filter bank
    uint8_t init_called;  // 1 once decoder_init ran (a second call is refused)
    void* sample_buffer;  // 4 * sample_buffer_channels * frame_length bytes
    uint8_t sample_buffer_channels;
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
};
