// Mid/side and intensity stereo on channel pairs, and perceptual noise substitution with
// its pseudo-random generator (one state per decoder handle).
#include "decoder/dsp/stereo.h"

#include <algorithm>
#include <cmath>

namespace {

inline uint32_t lcg_next(uint32_t state)
{
    return state * 1664525u + 1013904223u;
}

// Calls fn(g, sfb, lo, hi) for every coded band of every window in the order groups,
// windows, bands; [lo, hi) are the band's lines in window order, kept inside the frame
// however corrupt the stream info.
template <typename Fn>
void for_each_band(const IcStream* ics, uint16_t frame_length, Fn fn)
{
    const bool short_windows = ics->num_windows == 8;
    const int window_length = short_windows ? frame_length / 8 : frame_length;
    const int max_windows = short_windows ? 8 : 1;
    const int groups = std::min<int>(ics->num_window_groups, MAX_WINDOW_GROUPS);
    const int bands = std::min({int(ics->max_sfb), int(ics->num_swb), MAX_SFB});
    int b = 0;
    for (int g = 0; g < groups; ++g) {
        for (int w = 0; w < ics->window_group_length[g] && b < max_windows; ++w, ++b) {
            const int base = b * window_length;
            for (int sfb = 0; sfb < bands; ++sfb) {
                const int lo = std::min<int>(ics->swb_offset[sfb], window_length);
                const int hi = std::min<int>(ics->swb_offset[sfb + 1], window_length);
                if (lo < hi) fn(g, sfb, base + lo, base + hi);
            }
        }
    }
}

bool is_intensity(uint8_t codebook)
{
    return codebook == INTENSITY_HCB || codebook == INTENSITY_HCB2;
}

}  // namespace

uint32_t pns_random(uint32_t* random_state)
{
    *random_state = lcg_next(*random_state);
    return *random_state;
}

void ms_decode(const IcStream* ics_first, const IcStream* ics_second, float* spec_first,
               float* spec_second, uint16_t frame_length)
{
    const uint8_t mode = ics_first->ms_mask_present;
    if (mode != 1 && mode != 2) return;  // 0: no M/S; 3: reserved, no band
    for_each_band(ics_first, frame_length, [&](int g, int sfb, int lo, int hi) {
        if (mode == 1 && ics_first->ms_used[g][sfb] == 0) return;
        if (is_intensity(ics_second->sfb_cb[g][sfb]) || ics_first->sfb_cb[g][sfb] == NOISE_HCB) {
            return;
        }
        for (int k = lo; k < hi; ++k) {
            const float l = spec_first[k];
            const float r = spec_second[k];
            spec_first[k] = l + r;
            spec_second[k] = l - r;
        }
    });
}

void is_decode(IcStream* ics_first, IcStream* ics_second, const float* spec_first,
               float* spec_second, uint16_t frame_length)
{
    for_each_band(ics_second, frame_length, [&](int g, int sfb, int lo, int hi) {
        const uint8_t codebook = ics_second->sfb_cb[g][sfb];
        if (!is_intensity(codebook)) return;
        if (sfb < MAX_PRED_SFB) {
            ics_first->pred.prediction_used[sfb] = 0;
            ics_second->pred.prediction_used[sfb] = 0;
        }
        const int position = ics_second->scale_factors[g][sfb];
        const double sign = codebook == INTENSITY_HCB2 ? -1.0 : 1.0;
        const double invert =
            ics_first->ms_mask_present == 1 && ics_first->ms_used[g][sfb] != 0 ? -1.0 : 1.0;
        const float gain = float(std::exp2(-position / 4.0) * sign * invert);
        for (int k = lo; k < hi; ++k) spec_second[k] = spec_first[k] * gain;
    });
}

void pns_decode(IcStream* ics, float* spec, uint16_t frame_length, uint32_t* random_state)
{
    // The fixed divisor stands for the energy of W uniformly drawn int32 values.
    constexpr double NOISE_ENERGY_PER_LINE = 1.537228e18;
    uint32_t state = *random_state;
    for_each_band(ics, frame_length, [&](int g, int sfb, int lo, int hi) {
        if (ics->sfb_cb[g][sfb] != NOISE_HCB) return;
        // Predictors add nothing in a noise band.
        if (sfb < MAX_PRED_SFB) ics->pred.prediction_used[sfb] = 0;
        ics->ltp.ltp_long_used[sfb] = 0;
        ics->ltp2.ltp_long_used[sfb] = 0;
        const int width = hi - lo;
        const int energy = ics->scale_factors[g][sfb];
        const float gain =
            float(std::exp2(energy / 4.0) / std::sqrt(width * NOISE_ENERGY_PER_LINE));
        for (int k = lo; k < hi; ++k) {
            state = lcg_next(state);
            spec[k] = float(int32_t(state)) * gain;
        }
    });
    *random_state = state;
}
