// Temporal noise shaping: the per-window filter walk over the band ranges the stream
// gives, coefficient decoding, and the all-pole and all-zero direct-form filters.
#include "decoder/dsp/tns.h"

#include <algorithm>
#include <cmath>

namespace {

// Largest filter order any object type allows.
constexpr int TNS_MAX_ORDER = 20;

// Highest band TNS may filter, per sampling frequency index 0..11 (96000 to 8000 Hz):
// long windows, eight short windows, and low-delay (512-line) frames. The low-delay
// frames exist only at 48000, 44100, 32000, 24000 and 22050 Hz.
struct TnsMaxBands {
    uint8_t long_windows;
    uint8_t short_windows;
    uint8_t low_delay;
};
constexpr TnsMaxBands TNS_MAX_BANDS[12] = {
    {31, 9, 0},    // 96000
    {31, 9, 0},    // 88200
    {34, 10, 0},   // 64000
    {40, 14, 31},  // 48000
    {42, 14, 32},  // 44100
    {51, 14, 37},  // 32000
    {46, 14, 31},  // 24000
    {46, 14, 31},  // 22050
    {42, 14, 0},   // 16000
    {42, 14, 0},   // 12000
    {42, 14, 0},   // 11025
    {39, 14, 0},   // 8000
};

// Reflection coefficients of every code value q = -8..7 (entry q + 8) for resolutions of
// 3 and 4 bits (first index r - 3): sin(q / iqfac), iqfac = (2^(r-1) -+ 0.5) * 2 / pi for
// q >= 0 and q < 0. A table because some platforms' sin and exp2 are slow x87 routines
// (32-bit MinGW's) and a frame may decode tens of coefficients; computed once
// (thread-safe) with the same calls, so the values are those of the direct formula.
constexpr int REFLECTION_CODE_OFFSET = 8;
struct ReflectionCoefficients {
    float value[2][16];
};

const ReflectionCoefficients& reflection_coefficients()
{
    static const ReflectionCoefficients table = [] {
        ReflectionCoefficients t;
        // Read through a volatile: the compiler would otherwise compute the table at compile
        // time with its own sin, whose last bit can differ from the library's.
        volatile double two_over_pi_value = 0.6366197723675814;
        const double two_over_pi = two_over_pi_value;
        for (int r = 3; r <= 4; ++r) {
            const double iqfac_positive = (std::exp2(r - 1) - 0.5) * two_over_pi;
            const double iqfac_negative = (std::exp2(r - 1) + 0.5) * two_over_pi;
            for (int q = -REFLECTION_CODE_OFFSET; q < REFLECTION_CODE_OFFSET; ++q) {
                t.value[r - 3][q + REFLECTION_CODE_OFFSET] =
                    float(std::sin(q / (q >= 0 ? iqfac_positive : iqfac_negative)));
            }
        }
        return t;
    }();
    return table;
}

enum class Filter { all_pole, all_zero };

// Runs every filter of every window over its band range, in place.
void tns_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
               OsselObjectType object_type, float* spec, uint16_t frame_length, Filter filter)
{
    if (!ics->tns_data_present) return;
    const int windows = std::min<int>(ics->num_windows, 8);
    const int window_length = ics->num_windows == 8 ? frame_length / 8 : frame_length;
    const int num_swb = std::min<int>(ics->num_swb, MAX_SWB_OFFSETS - 1);
    const int max_order = tns_max_order(ics, sf_index, object_type);
    const int band_limit =
        std::min({int(max_tns_sfb(ics, sf_index, object_type)), int(ics->max_sfb), num_swb});
    float lpc[TNS_MAX_ORDER + 1];
    for (int w = 0; w < windows; ++w) {
        float* window = spec + w * window_length;
        int top = num_swb;
        const int filters = std::min<int>(tns->n_filt[w], MAX_TNS_FILTERS);
        for (int f = 0; f < filters; ++f) {
            const int bottom = std::max(top - tns->length[w][f], 0);
            const int order = std::min<int>(tns->order[w][f], max_order);
            const int range_top = top;
            top = bottom;
            if (order == 0) continue;
            const int start =
                std::min<int>(ics->swb_offset[std::min(bottom, band_limit)], window_length);
            const int end =
                std::min<int>(ics->swb_offset[std::min(range_top, band_limit)], window_length);
            const int size = end - start;
            if (size <= 0) continue;
            tns_decode_coef(uint8_t(order), uint8_t(tns->coef_res[w] + 3), tns->coef_compress[w][f],
                            tns->coef[w][f], lpc);
            // Direction 1 filters from the range's highest line downwards.
            float* first = tns->direction[w][f] ? window + end - 1 : window + start;
            const int inc = tns->direction[w][f] ? -1 : 1;
            if (filter == Filter::all_pole) {
                tns_ar_filter(first, size, inc, lpc, order);
            } else {
                tns_ma_filter(first, size, inc, lpc, order);
            }
        }
    }
}

}  // namespace

void tns_decode_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
                      OsselObjectType object_type, float* spec, uint16_t frame_length)
{
    tns_frame(ics, tns, sf_index, object_type, spec, frame_length, Filter::all_pole);
}

void tns_encode_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
                      OsselObjectType object_type, float* spec, uint16_t frame_length)
{
    tns_frame(ics, tns, sf_index, object_type, spec, frame_length, Filter::all_zero);
}

void tns_decode_coef(uint8_t order, uint8_t coef_res_bits, uint8_t coef_compress,
                     const uint8_t* codes, float* lpc)
{
    // Resolution 3 or 4 bits, codes of 2 to 4 bits (other inputs are held to these).
    const int r = std::clamp<int>(coef_res_bits, 3, 4);
    const int s = r - (coef_compress & 1);
    const float* coefficients = reflection_coefficients().value[r - 3];
    const int n = std::min<int>(order, TNS_MAX_ORDER);
    float k[TNS_MAX_ORDER];
    for (int i = 0; i < n; ++i) {
        // Sign-extend the s-bit code.
        int q = codes[i] & ((1 << s) - 1);
        if (q & (1 << (s - 1))) q -= 1 << s;
        k[i] = coefficients[q + REFLECTION_CODE_OFFSET];
    }
    // Step-up recursion from reflection coefficients to the direct form.
    lpc[0] = 1.0f;
    for (int m = 1; m <= n; ++m) {
        float previous[TNS_MAX_ORDER + 1];
        for (int j = 1; j < m; ++j) previous[j] = lpc[j];
        for (int j = 1; j < m; ++j) lpc[j] = previous[j] + k[m - 1] * previous[m - j];
        lpc[m] = k[m - 1];
    }
}

void tns_ar_filter(float* spec, int size, int inc, const float* lpc, int order)
{
    // y[m] = x[m] - sum_j lpc[j] y[m - j]: the earlier outputs are the lines already
    // rewritten, so the filter state is the spectrum itself (zero before the range).
    for (int m = 0; m < size; ++m) {
        float y = spec[m * inc];
        const int taps = std::min(m, order);
        for (int j = 1; j <= taps; ++j) y -= lpc[j] * spec[(m - j) * inc];
        spec[m * inc] = y;
    }
}

void tns_ma_filter(float* spec, int size, int inc, const float* lpc, int order)
{
    // y[m] = x[m] + sum_j lpc[j] x[m - j] on the unfiltered inputs: walking from the last
    // line back keeps the earlier inputs unchanged until they are used.
    for (int m = size - 1; m >= 0; --m) {
        float y = spec[m * inc];
        const int taps = std::min(m, order);
        for (int j = 1; j <= taps; ++j) y += lpc[j] * spec[(m - j) * inc];
        spec[m * inc] = y;
    }
}

uint8_t max_tns_sfb(const IcStream* ics, uint8_t sf_index, OsselObjectType object_type)
{
    if (sf_index >= 12) return 0;
    const TnsMaxBands& row = TNS_MAX_BANDS[sf_index];
    if (object_type == OsselObjectType::LD) return row.low_delay;
    return ics->window_sequence == EIGHT_SHORT_SEQUENCE ? row.short_windows : row.long_windows;
}

uint8_t tns_max_order(const IcStream* ics, uint8_t /*sf_index*/, OsselObjectType object_type)
{
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) return 7;
    switch (object_type) {
        case OsselObjectType::MAIN:
        case OsselObjectType::LTP:
        case OsselObjectType::ER_LTP:
        case OsselObjectType::LD:
            return 20;
        default:  // LC, SSR, ER LC
            return 12;
    }
}
