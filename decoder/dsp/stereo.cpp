// Mid/side and intensity stereo on channel pairs, and perceptual noise substitution with
// its pseudo-random generator (one state per decoder handle).
#include "decoder/dsp/stereo.h"

#include <algorithm>
#include <cmath>

#include "decoder/dsp/exp2_table.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

inline uint32_t lcg_next(uint32_t state)
{
    return state * 1664525u + 1013904223u;
}

// The coded bands of a group that the band walks visit.
int coded_bands(const IcStream* ics)
{
    return std::min({int(ics->max_sfb), int(ics->num_swb), MAX_SFB});
}

// Whether a coded band of any group has a codebook in [first_cb, last_cb]: most frames
// have no noise or intensity band, and this scan of the codebooks is much cheaper than
// walking every window's bands to find none.
bool any_band_coded(const IcStream* ics, uint8_t first_cb, uint8_t last_cb)
{
    const int groups = std::min<int>(ics->num_window_groups, MAX_WINDOW_GROUPS);
    const int bands = coded_bands(ics);
#if defined(__SSE2__)
    // Sixteen codebooks per step; a group's row holds MAX_SECTIONS of them, so the step
    // that starts below bands (at most MAX_SFB) stays inside it.
    static_assert((MAX_SFB + 15) / 16 * 16 <= MAX_SECTIONS);
    const __m128i low = _mm_set1_epi8(char(first_cb));
    const __m128i high = _mm_set1_epi8(char(last_cb));
    for (int g = 0; g < groups; ++g) {
        for (int sfb = 0; sfb < bands; sfb += 16) {
            const __m128i cb =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ics->sfb_cb[g][sfb]));
            const __m128i inside = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(cb, low), cb),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(cb, high), cb));
            int hits = _mm_movemask_epi8(inside);
            if (bands - sfb < 16) hits &= (1 << (bands - sfb)) - 1;
            if (hits != 0) return true;
        }
    }
    return false;
#else
    for (int g = 0; g < groups; ++g) {
        for (int sfb = 0; sfb < bands; ++sfb) {
            const uint8_t cb = ics->sfb_cb[g][sfb];
            if (cb >= first_cb && cb <= last_cb) return true;
        }
    }
    return false;
#endif
}

bool is_intensity(uint8_t codebook)
{
    return codebook == INTENSITY_HCB || codebook == INTENSITY_HCB2;
}

// Mid/side on lines [lo, hi) of both spectra.
inline void mid_side_lines(float* first, float* second, int lo, int hi)
{
    int k = lo;
#if defined(__SSE__)
    // Four lines per step; the same single-precision sums as the scalar loop, which takes
    // the rest.
    for (; k + 4 <= hi; k += 4) {
        const __m128 l = _mm_loadu_ps(first + k);
        const __m128 r = _mm_loadu_ps(second + k);
        _mm_storeu_ps(first + k, _mm_add_ps(l, r));
        _mm_storeu_ps(second + k, _mm_sub_ps(l, r));
    }
#endif
    for (; k < hi; ++k) {
        const float l = first[k];
        const float r = second[k];
        first[k] = l + r;
        second[k] = l - r;
    }
}

// Calls fn(g, base, window_length) for every window in the order groups, windows; base is
// the window's first line. Windows past the frame's count are not visited, however corrupt
// the stream info.
template <typename Fn>
void for_each_window(const IcStream* ics, uint16_t frame_length, Fn fn)
{
    const bool short_windows = ics->num_windows == 8;
    const int window_length = short_windows ? frame_length / 8 : frame_length;
    const int max_windows = short_windows ? 8 : 1;
    const int groups = std::min<int>(ics->num_window_groups, MAX_WINDOW_GROUPS);
    int b = 0;
    for (int g = 0; g < groups; ++g) {
        for (int w = 0; w < ics->window_group_length[g] && b < max_windows; ++w, ++b) {
            fn(g, b * window_length, window_length);
        }
    }
}

// Calls fn(g, sfb, lo, hi) for every coded band of every window in the order groups,
// windows, bands; [lo, hi) are the band's lines in window order, kept inside the frame
// however corrupt the stream info.
template <typename Fn>
void for_each_band(const IcStream* ics, uint16_t frame_length, Fn fn)
{
    const int bands = coded_bands(ics);
    for_each_window(ics, frame_length, [&](int g, int base, int window_length) {
        for (int sfb = 0; sfb < bands; ++sfb) {
            const int lo = std::min<int>(ics->swb_offset[sfb], window_length);
            const int hi = std::min<int>(ics->swb_offset[sfb + 1], window_length);
            if (lo < hi) fn(g, sfb, base + lo, base + hi);
        }
    });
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
    // The windows' bands with the choice of bands made once per group and each run of
    // adjacent chosen bands mixed as one stretch of lines: a few loops per window instead
    // of one per band.
    const int bands = coded_bands(ics_first);
    const uint16_t* offsets = ics_first->swb_offset;
    bool mixed[MAX_SFB];
    int mixed_group = -1;
    for_each_window(ics_first, frame_length, [&](int g, int base, int window_length) {
        if (g != mixed_group) {
            // Flagged (or all bands are), not intensity in the second channel, not noise
            // in the first.
            for (int sfb = 0; sfb < bands; ++sfb) {
                mixed[sfb] = (mode == 2 || ics_first->ms_used[g][sfb] != 0) &&
                             !is_intensity(ics_second->sfb_cb[g][sfb]) &&
                             ics_first->sfb_cb[g][sfb] != NOISE_HCB;
            }
            mixed_group = g;
        }
        float* first = spec_first + base;
        float* second = spec_second + base;
        int sfb = 0;
        while (sfb < bands) {
            if (!mixed[sfb]) {
                ++sfb;
                continue;
            }
            // A run ends before a band whose end lies below its start (it has no lines).
            const int start = sfb;
            while (sfb < bands && mixed[sfb] && offsets[sfb + 1] >= offsets[sfb]) ++sfb;
            if (sfb == start) {
                ++sfb;
                continue;
            }
            mid_side_lines(first, second, std::min<int>(offsets[start], window_length),
                           std::min<int>(offsets[sfb], window_length));
        }
    });
}

void is_decode(IcStream* ics_first, IcStream* ics_second, const float* spec_first,
               float* spec_second, uint16_t frame_length)
{
    if (!any_band_coded(ics_second, INTENSITY_HCB2, INTENSITY_HCB)) return;
    const double* exp2_table = exp2_quarter_table();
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
        const float gain = float(exp2_quarter(-position, exp2_table) * sign * invert);
        int k = lo;
#if defined(__SSE__)
        const __m128 gain4 = _mm_set1_ps(gain);
        for (; k + 4 <= hi; k += 4) {
            _mm_storeu_ps(spec_second + k, _mm_mul_ps(_mm_loadu_ps(spec_first + k), gain4));
        }
#endif
        for (; k < hi; ++k) spec_second[k] = spec_first[k] * gain;
    });
}

void pns_decode(IcStream* ics, float* spec, uint16_t frame_length, uint32_t* random_state)
{
    // The fixed divisor stands for the energy of W uniformly drawn int32 values.
    constexpr double NOISE_ENERGY_PER_LINE = 1.537228e18;
    if (!any_band_coded(ics, NOISE_HCB, NOISE_HCB)) return;
    const double* exp2_table = exp2_quarter_table();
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
            float(exp2_quarter(energy, exp2_table) / std::sqrt(width * NOISE_ENERGY_PER_LINE));
        for (int k = lo; k < hi; ++k) {
            state = lcg_next(state);
            spec[k] = float(int32_t(state)) * gain;
        }
    });
    *random_state = state;
}
