// Inverse quantisation (|q|^(4/3) with the sign of q), scale factor gains per band, and
// the reordering of eight-short spectra from grouped order into window order.
#include "decoder/dsp/quantization.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define OSSEL_QUANT_SSE2 1
#endif

namespace {

// Largest magnitude the syntax allows; larger values only come from corrupt escapes.
constexpr int MAX_QUANT = IQ_TABLE_SIZE - 1;

// Bands coded with these codebooks carry no spectral data and stay zero.
bool band_without_spectrum(uint8_t codebook)
{
    return codebook == ZERO_HCB || codebook == NOISE_HCB || codebook == INTENSITY_HCB2 ||
           codebook == INTENSITY_HCB;
}

// Samples of window group g's block: its first line and the line after its last,
// within a frame of frame_length lines (window_group_length may be corrupt).
void group_block(const IcStream* ics, int g, int frame_length, int* begin, int* end)
{
    const int window_length = ics->num_windows == 8 ? frame_length / 8 : frame_length;
    int first_window = 0;
    for (int i = 0; i < g; ++i) first_window += ics->window_group_length[i];
    *begin = std::min(first_window * window_length, frame_length);
    *end = std::min((first_window + ics->window_group_length[g]) * window_length, frame_length);
}

// |q|^(4/3) with the sign of q, from the table. The sign is moved in as a bit: signs of
// coded lines are unpredictable, and a branch on them costs more than the lookup.
inline float dequantise_line(int q, const float* iq_table)
{
    const int magnitude = std::min(q < 0 ? -q : q, MAX_QUANT);
    uint32_t bits;
    std::memcpy(&bits, &iq_table[magnitude], sizeof bits);
    bits |= uint32_t(q) & 0x80000000u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

#if OSSEL_QUANT_SSE2
// Magnitudes of the eight (or four, in the low half) values in v clamped to MAX_QUANT,
// in 16 bits: the absolute value of -32768 is 32768 there, read unsigned, and
// min(m, MAX_QUANT) is m minus its excess over MAX_QUANT.
inline __m128i clamped_magnitudes(__m128i v)
{
    const __m128i negative = _mm_srai_epi16(v, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(v, negative), negative);
    return _mm_sub_epi16(magnitude, _mm_subs_epu16(magnitude, _mm_set1_epi16(MAX_QUANT)));
}

// Table entries of magnitudes m[First .. First + 3] with the signs of halves: each
// 16-bit value in the upper half of a 32-bit lane puts its sign where the float's is.
template <int First>
inline __m128 signed_entries(__m128i m, __m128i halves, const float* iq_table)
{
    const __m128 values = _mm_setr_ps(
        iq_table[_mm_extract_epi16(m, First)], iq_table[_mm_extract_epi16(m, First + 1)],
        iq_table[_mm_extract_epi16(m, First + 2)], iq_table[_mm_extract_epi16(m, First + 3)]);
    const __m128i signs = _mm_and_si128(halves, _mm_set1_epi32(int32_t(0x80000000u)));
    return _mm_or_ps(values, _mm_castsi128_ps(signs));
}

// dequantise_line for the four values at q.
inline __m128 dequantise4(const int16_t* q, const float* iq_table)
{
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
    return signed_entries<0>(clamped_magnitudes(v), _mm_unpacklo_epi16(_mm_setzero_si128(), v),
                             iq_table);
}
#endif

}  // namespace

// Every step of four lines from the first that is all zero stores zeros without lookups
// (coded bands hold many); the vector form skips the lookups of eight zeros in a row.
void dequantise_band(float* out, const int16_t* q, int count, const float* iq_table, float gain)
{
    int k = 0;
#if OSSEL_QUANT_SSE2
    if (gain <= FLT_MAX) {
        const __m128 g = _mm_set1_ps(gain);
        for (; k + 8 <= count; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storeu_ps(out + k, _mm_setzero_ps());
                _mm_storeu_ps(out + k + 4, _mm_setzero_ps());
                continue;
            }
            const __m128i m = clamped_magnitudes(v);
            const __m128i zero = _mm_setzero_si128();
            const __m128 lo = signed_entries<0>(m, _mm_unpacklo_epi16(zero, v), iq_table);
            const __m128 hi = signed_entries<4>(m, _mm_unpackhi_epi16(zero, v), iq_table);
            _mm_storeu_ps(out + k, _mm_mul_ps(lo, g));
            _mm_storeu_ps(out + k + 4, _mm_mul_ps(hi, g));
        }
        for (; k + 4 <= count; k += 4) {
            _mm_storeu_ps(out + k, _mm_mul_ps(dequantise4(q + k, iq_table), g));
        }
    }
#endif
    for (; k + 4 <= count; k += 4) {
        uint64_t word;
        std::memcpy(&word, q + k, sizeof word);
        if (word == 0) {
            std::memset(out + k, 0, 4 * sizeof(float));
            continue;
        }
        for (int i = k; i < k + 4; ++i) out[i] = dequantise_line(q[i], iq_table) * gain;
    }
    for (; k < count; ++k) out[k] = dequantise_line(q[k], iq_table) * gain;
}

namespace {

// Whether an eight-short stream info has the layout compute_window_grouping gives it:
// groups of eight windows in all, band starts rising from 0 to the window length, and
// each group's band offsets its length times the window's. Then the grouped line of
// band sfb, window w of group g is the window-order line of band sfb in window
// first_window + w, and every line of the frame is one of them.
bool regular_short_layout(const IcStream* ics, int frame_length)
{
    if (ics->num_windows != 8 || frame_length % 8 != 0 || frame_length > 1024) return false;
    const int window_length = frame_length / 8;
    const int groups = ics->num_window_groups;
    const int num_swb = ics->num_swb;
    if (groups < 1 || groups > MAX_WINDOW_GROUPS || num_swb > MAX_SWB_OFFSETS - 1) return false;
    if (ics->max_sfb > num_swb || ics->swb_offset[0] != 0) return false;
    if (ics->swb_offset[num_swb] != window_length) return false;
    for (int sfb = 0; sfb < num_swb; ++sfb) {
        if (ics->swb_offset[sfb] > ics->swb_offset[sfb + 1]) return false;
    }
    int windows = 0;
    for (int g = 0; g < groups; ++g) {
        const int length = ics->window_group_length[g];
        windows += length;
        for (int sfb = 0; sfb <= ics->max_sfb; ++sfb) {
            if (ics->sect_sfb_offset[g][sfb] != length * ics->swb_offset[sfb]) return false;
        }
    }
    return windows == 8;
}

}  // namespace

void build_quantisation_tables(float* iq_table, float* pow2_sf_table)
{
    // Computed in double and rounded once; cbrt is exact for cubes, so 8 gives 16.
    for (int i = 0; i < IQ_TABLE_SIZE; ++i) iq_table[i] = float(std::cbrt(double(i)) * i);
    for (int i = 0; i < POW2_SF_TABLE_SIZE; ++i) {
        pow2_sf_table[i] = float(std::exp2((i - 100) / 4.0));
    }
}

namespace {

// sign(q) |q|^(4/3) from iq_table, q = -SIGNED_IQ_LIMIT .. SIGNED_IQ_LIMIT.
void build_signed_iq_table(const float* iq_table, float* signed_iq_table)
{
    for (int q = -SIGNED_IQ_LIMIT; q <= SIGNED_IQ_LIMIT; ++q) {
        signed_iq_table[SIGNED_IQ_LIMIT + q] = q < 0 ? -iq_table[-q] : iq_table[q];
    }
}

}  // namespace

const QuantisationTables& quantisation_tables()
{
    static const QuantisationTables tables = [] {
        QuantisationTables t;
        build_quantisation_tables(t.iq_table, t.pow2_sf_table);
        build_signed_iq_table(t.iq_table, t.signed_iq_table);
        return t;
    }();
    return tables;
}

void inverse_quantize(float* spec_out, const int16_t* quant_in, const float* iq_table,
                      uint16_t frame_length)
{
    // Times 1 is exact: the scaled form's steps (which store blocks of zeros without
    // lookups: most lines above the coded bandwidth, and the bands without spectral data).
    dequantise_band(spec_out, quant_in, frame_length, iq_table, 1.0f);
}

void apply_scale_factors(const IcStream* ics, float* spec, const float* pow2_sf_table,
                         uint16_t frame_length)
{
    const int groups = std::min<int>(ics->num_window_groups, MAX_WINDOW_GROUPS);
    const int bands = std::min<int>(ics->max_sfb, MAX_SFB);
    for (int g = 0; g < groups; ++g) {
        int begin, end;
        group_block(ics, g, frame_length, &begin, &end);
        for (int sfb = 0; sfb < bands; ++sfb) {
            if (band_without_spectrum(ics->sfb_cb[g][sfb])) continue;
            const float gain = band_gain(ics->scale_factors[g][sfb], pow2_sf_table);
            const int lo = begin + ics->sect_sfb_offset[g][sfb];
            const int hi = std::min(begin + int(ics->sect_sfb_offset[g][sfb + 1]), end);
            for (int k = lo; k < hi; ++k) spec[k] *= gain;
        }
    }
}

void dequantise_and_scale(const IcStream* ics, float* spec, const int16_t* quant_in,
                          const float* iq_table, const float* pow2_sf_table, uint16_t frame_length)
{
    const int groups = std::min<int>(ics->num_window_groups, MAX_WINDOW_GROUPS);
    const int bands = std::min<int>(ics->max_sfb, MAX_SFB);
    // The coded bands' line ranges, in order; any overlap or step back takes the two-step
    // path, where a line of two bands is scaled twice.
    int done = 0;  // lines below this are written
    for (int g = 0; g < groups; ++g) {
        int begin, end;
        group_block(ics, g, frame_length, &begin, &end);
        for (int sfb = 0; sfb < bands; ++sfb) {
            if (band_without_spectrum(ics->sfb_cb[g][sfb])) continue;
            const int lo = begin + ics->sect_sfb_offset[g][sfb];
            const int hi = std::min(begin + int(ics->sect_sfb_offset[g][sfb + 1]), end);
            if (lo >= hi) continue;
            if (lo < done) {
                inverse_quantize(spec, quant_in, iq_table, frame_length);
                apply_scale_factors(ics, spec, pow2_sf_table, frame_length);
                return;
            }
            inverse_quantize(spec + done, quant_in + done, iq_table, uint16_t(lo - done));
            const float gain = band_gain(ics->scale_factors[g][sfb], pow2_sf_table);
            dequantise_band(spec + lo, quant_in + lo, hi - lo, iq_table, gain);
            done = hi;
        }
    }
    inverse_quantize(spec + done, quant_in + done, iq_table, uint16_t(frame_length - done));
}

void deinterleave_short_windows(const IcStream* ics, float* spec, uint16_t frame_length)
{
    // Eight windows of at most 128 lines.
    constexpr int MAX_FRAME = 1024;
    float window_order[MAX_FRAME] = {};
    const int n = std::min<int>(frame_length, MAX_FRAME);
    const int window_length = n / 8;
    const int groups = std::min<int>(ics->num_window_groups, MAX_WINDOW_GROUPS);
    const int bands = std::min<int>(ics->num_swb, MAX_SWB_OFFSETS - 1);
    int read = 0;
    int first_window = 0;
    for (int g = 0; g < groups; ++g) {
        const int windows = ics->window_group_length[g];
        for (int sfb = 0; sfb < bands; ++sfb) {
            const int lo = std::min<int>(ics->swb_offset[sfb], window_length);
            const int hi = std::min<int>(ics->swb_offset[sfb + 1], window_length);
            const int width = std::max(hi - lo, 0);
            for (int w = 0; w < windows; ++w) {
                const int window = first_window + w;
                if (window >= 8 || read + width > n) break;
                std::memcpy(&window_order[window * window_length + lo], &spec[read],
                            sizeof(float) * size_t(width));
                read += width;
            }
        }
        first_window += windows;
    }
    std::memcpy(spec, window_order, sizeof(float) * size_t(n));
}

void dequantise_short_windows(const IcStream* ics, float* spec, const int16_t* quant_in,
                              const float* iq_table, const float* pow2_sf_table,
                              uint16_t frame_length)
{
    if (!regular_short_layout(ics, frame_length)) {
        dequantise_and_scale(ics, spec, quant_in, iq_table, pow2_sf_table, frame_length);
        deinterleave_short_windows(ics, spec, frame_length);
        return;
    }
    const int window_length = frame_length / 8;
    int first_window = 0;
    for (int g = 0; g < ics->num_window_groups; ++g) {
        const int windows = ics->window_group_length[g];
        const int block = first_window * window_length;
        for (int sfb = 0; sfb < ics->num_swb; ++sfb) {
            const int lo = ics->swb_offset[sfb];
            const int width = ics->swb_offset[sfb + 1] - lo;
            // Lines outside the coded bands keep |q|^(4/3) unscaled, as in the two steps:
            // times 1 is exact.
            float gain = 1.0f;
            if (sfb < ics->max_sfb && !band_without_spectrum(ics->sfb_cb[g][sfb])) {
                gain = band_gain(ics->scale_factors[g][sfb], pow2_sf_table);
                if (!(gain <= FLT_MAX)) {
                    // Corrupt scale factors: the two steps keep their exact zeros.
                    dequantise_and_scale(ics, spec, quant_in, iq_table, pow2_sf_table,
                                         frame_length);
                    deinterleave_short_windows(ics, spec, frame_length);
                    return;
                }
            }
            const int16_t* from = quant_in + block + windows * lo;
            for (int w = 0; w < windows; ++w, from += width) {
                dequantise_band(spec + (first_window + w) * window_length + lo, from, width,
                                iq_table, gain);
            }
        }
        first_window += windows;
    }
}
