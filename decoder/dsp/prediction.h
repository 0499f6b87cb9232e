// Main-profile backward-adaptive prediction.
#pragma once

#include <cstdint>

#include "decoder/syntax/ics.h"

// One spectral line's predictor: lattice state, correlation and energy estimates.
struct PredState {
    float r0, r1;
    float COR0, COR1;
    float VAR0, VAR1;
};

// Keeps the upper 16 bits of the float's pattern (sign, exponent, 7 mantissa bits),
// rounding to nearest with halves away from zero.
float flt_round(float value);

// Sets one predictor to its reset values (state and correlations 0, energies 1).
void reset_pred_state(PredState* entry);

// Resets the frame_length predictors of a channel.
void reset_all_predictors(PredState* state, uint16_t frame_length);

// Predicts and adapts one channel's long-window frame in place (spec and state hold
// frame_length lines); an eight-short frame resets every predictor instead. The
// predictors below the prediction band limit of sf_index adapt in every long frame; the
// estimate is added where predictor_data_present and the band's prediction_used are set.
void ic_prediction(const IcStream* ics, float* spec, PredState* state, uint8_t sf_index,
                   uint16_t frame_length);

// Resets the predictors of the channel's noise-substituted bands (long windows only).
void pns_reset_pred_state(const IcStream* ics, PredState* state);
