// Main-profile backward-adaptive prediction: a second-order lattice predictor per
// spectral line of long windows.
#include "decoder/dsp/prediction.h"

#include <cstdint>
#include <cstring>

namespace {

// Adaptation constants of the lattice (exact in single precision).
constexpr float ALPHA = 0.90625f;
constexpr float A = 0.953125f;
constexpr float B = 0.953125f;

}  // namespace

float flt_round(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool round_up = (bits & 0x8000u) != 0;
    bits &= 0xFFFF0000u;
    float truncated;
    std::memcpy(&truncated, &bits, sizeof truncated);
    if (!round_up) return truncated;
    // Add one unit of the lowest kept mantissa bit: (sign, exponent, 1 + 2^-7) - (sign, exponent).
    const uint32_t base_bits = bits & 0xFF800000u;
    const uint32_t step_bits = base_bits | 0x00010000u;
    float base, step;
    std::memcpy(&base, &base_bits, sizeof base);
    std::memcpy(&step, &step_bits, sizeof step);
    return truncated + step - base;
}

namespace {

// Quotient of the lattice coefficients, taken as 0 when the energy estimate has
// decayed to zero (long runs of silent input) so that the state stays numeric.
inline float lattice_coefficient(float cor, float var)
{
    return var > 0.0f ? cor / var * B : 0.0f;
}

void ic_predict(PredState* s, float x, float* y, bool use)
{
    const float r0 = s->r0, r1 = s->r1;
    const float k1 = lattice_coefficient(s->COR0, s->VAR0);
    float out = x;
    if (use) {
        const float k2 = lattice_coefficient(s->COR1, s->VAR1);
        const float pred = flt_round(k2 * r1 + k1 * r0);
        out = x + pred;
    }
    *y = out;
    const float e0 = out;
    const float e1 = e0 - k1 * r0;
    s->VAR0 = 0.5f * (r0 * r0 + e0 * e0) + ALPHA * s->VAR0;
    s->COR0 = r0 * e0 + ALPHA * s->COR0;
    s->VAR1 = 0.5f * (r1 * r1 + e1 * e1) + ALPHA * s->VAR1;
    s->COR1 = r1 * e1 + ALPHA * s->COR1;
    s->r1 = A * (r0 - k1 * e0);
    s->r0 = A * e0;
}

}  // namespace

void reset_pred_state(PredState* entry)
{
    entry->r0 = entry->r1 = 0.0f;
    entry->COR0 = entry->COR1 = 0.0f;
    entry->VAR0 = entry->VAR1 = 1.0f;
}

void reset_all_predictors(PredState* state, uint16_t frame_length)
{
    for (int i = 0; i < frame_length; ++i) reset_pred_state(&state[i]);
}

void ic_prediction(const IcStream* ics, float* spec, PredState* state, uint16_t frame_length)
{
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) {
        reset_all_predictors(state, frame_length);
        return;
    }
    const uint8_t limit = ics->pred.limit < ics->num_swb ? ics->pred.limit : ics->num_swb;
    for (int sfb = 0; sfb < limit; ++sfb) {
        const bool use = ics->predictor_data_present && ics->pred.prediction_used[sfb];
        for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1] && k < frame_length; ++k) {
            ic_predict(&state[k], spec[k], &spec[k], use);
        }
    }
    if (ics->predictor_data_present && ics->pred.predictor_reset) {
        const int group = ics->pred.predictor_reset_group_number;
        if (group > 0) {
            for (int k = group - 1; k < frame_length; k += 30) reset_pred_state(&state[k]);
        }
    }
}

void pns_reset_pred_state(const IcStream* ics, PredState* state)
{
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) return;
    for (int g = 0; g < ics->num_window_groups; ++g) {
        for (int w = 0; w < ics->window_group_length[g]; ++w) {
            for (int sfb = 0; sfb < ics->max_sfb; ++sfb) {
                if (ics->sfb_cb[g][sfb] != NOISE_HCB) continue;
                for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; ++k) {
                    reset_pred_state(&state[k]);
                }
            }
        }
    }
}
