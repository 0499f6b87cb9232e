// Main-profile backward-adaptive prediction.
#pragma once

#include <cstdint>

#include "decoder/syntax/ics.h"

struct PredState {
    float r0, r1;
    float COR0, COR1;
    float VAR0, VAR1;
};

// Keeps the upper 16 bits of the float's pattern (sign, exponent, 7 mantissa bits),
// rounding to nearest with halves away from zero.
float flt_round(float value);

void reset_pred_state(PredState* entry);
void reset_all_predictors(PredState* state, uint16_t frame_length);
void ic_prediction(const IcStream* ics, float* spec, PredState* state, uint16_t frame_length);
void pns_reset_pred_state(const IcStream* ics, PredState* state);
