// Main-profile backward-adaptive prediction: a second-order lattice predictor per
// spectral line of long windows.
//
// Encoder and decoder run the same predictors on the same reconstructed values, so the
// arithmetic has to match the encoder's to the bit: the state is kept at 16 bits (sign,
// exponent, 7 mantissa bits, truncated), the reciprocal of each energy estimate and the
// estimate itself are rounded to 16 bits, and every predictor below the prediction band
// limit adapts in every long frame, whether or not the frame uses prediction. Any other
// rounding lets the two sides drift apart by many LSBs within a few seconds.
#include "decoder/dsp/prediction.h"

#include <cstdint>
#include <cstring>

#include "decoder/syntax/band_tables.h"

namespace {

// Adaptation constants of the lattice (exact in single precision).
constexpr float ALPHA = 0.90625f;
constexpr float A = 0.953125f;
constexpr float B = 0.953125f;
// Lines of one prediction reset group are this far apart.
constexpr int RESET_GROUP_SPACING = 30;
constexpr int SAMPLE_RATE_INDICES = 12;

inline uint32_t bits_of(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float from_bits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Drops the low 16 bits of the float's pattern (rounds towards zero).
inline float flt_trunc(float value)
{
    return from_bits(bits_of(value) & 0xFFFF0000u);
}

}  // namespace

float flt_round(float value)
{
    uint32_t bits = bits_of(value);
    const bool round_up = (bits & 0x8000u) != 0;
    bits &= 0xFFFF0000u;
    const float truncated = from_bits(bits);
    if (!round_up) return truncated;
    // Add one unit of the lowest kept mantissa bit: (sign, exponent, 1 + 2^-7) - (sign, exponent).
    const uint32_t base_bits = bits & 0xFF800000u;
    const uint32_t step_bits = base_bits | 0x00010000u;
    return truncated + from_bits(step_bits) - from_bits(base_bits);
}

namespace {

// Lattice coefficient COR x B / VAR, with the quotient B / VAR rounded to 16 bits.
// An energy estimate of at most 1 (one unit of the 16-bit sample scale) gives 0: the
// line is silent, its prediction would be below one LSB, and the quotient stays finite
// however far a long silence lets VAR decay.
inline float lattice_coefficient(float cor, float var)
{
    return var > 1.0f ? cor * flt_round(B / var) : 0.0f;
}

// One line: y = x plus the estimate when use is set; the predictor adapts to y.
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
    s->VAR0 = flt_trunc(0.5f * (r0 * r0 + e0 * e0) + ALPHA * s->VAR0);
    s->COR0 = flt_trunc(r0 * e0 + ALPHA * s->COR0);
    s->VAR1 = flt_trunc(0.5f * (r1 * r1 + e1 * e1) + ALPHA * s->VAR1);
    s->COR1 = flt_trunc(r1 * e1 + ALPHA * s->COR1);
    s->r1 = flt_trunc(A * (r0 - k1 * e0));
    s->r0 = flt_trunc(A * e0);
}

bool is_intensity(uint8_t codebook)
{
    return codebook == INTENSITY_HCB || codebook == INTENSITY_HCB2;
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

void ic_prediction(const IcStream* ics, float* spec, PredState* state, uint8_t sf_index,
                   uint16_t frame_length)
{
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) {
        reset_all_predictors(state, frame_length);
        return;
    }
    // Every predictor below the band limit adapts, also above max_sfb (to the zeros
    // there) and in frames without prediction data; only the adding is switched.
    int bands = sf_index < SAMPLE_RATE_INDICES ? prediction_band_limit[sf_index] : 0;
    if (bands > ics->num_swb) bands = ics->num_swb;
    if (bands > MAX_SWB_OFFSETS - 1) bands = MAX_SWB_OFFSETS - 1;
    for (int sfb = 0; sfb < bands; ++sfb) {
        const bool use = ics->predictor_data_present && sfb < ics->pred.limit &&
                         sfb < MAX_PRED_SFB && ics->pred.prediction_used[sfb];
        const int end =
            ics->swb_offset[sfb + 1] < frame_length ? ics->swb_offset[sfb + 1] : frame_length;
        // The second channel's intensity bands are filled from the first channel after
        // prediction: their predictors see the band as it was before, empty.
        if (sfb < ics->max_sfb && is_intensity(ics->sfb_cb[0][sfb])) {
            float unused;
            for (int k = ics->swb_offset[sfb]; k < end; ++k) {
                ic_predict(&state[k], 0.0f, &unused, false);
            }
            continue;
        }
        for (int k = ics->swb_offset[sfb]; k < end; ++k) {
            ic_predict(&state[k], spec[k], &spec[k], use);
        }
    }
    if (ics->predictor_data_present && ics->pred.predictor_reset) {
        const int group = ics->pred.predictor_reset_group_number;
        if (group > 0) {
            for (int k = group - 1; k < frame_length; k += RESET_GROUP_SPACING) {
                reset_pred_state(&state[k]);
            }
        }
    }
}

void pns_reset_pred_state(const IcStream* ics, PredState* state)
{
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) return;
    int bands = ics->max_sfb < ics->num_swb ? ics->max_sfb : ics->num_swb;
    if (bands > MAX_SFB) bands = MAX_SFB;
    // Long windows: one group of one window.
    for (int sfb = 0; sfb < bands; ++sfb) {
        if (ics->sfb_cb[0][sfb] != NOISE_HCB) continue;
        for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; ++k) {
            reset_pred_state(&state[k]);
        }
    }
}
