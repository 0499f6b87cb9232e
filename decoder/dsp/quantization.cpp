// Inverse quantisation (|q|^(4/3) with the sign of q), scale factor gains per band, and
// the reordering of eight-short spectra from grouped order into window order.
#include "decoder/dsp/quantization.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The gain of scale factor v: the table, and beyond it the same formula (200 gives 2^25,
// continuing the table without a step).
inline float band_gain(int v, const float* pow2_sf_table)
{
    return v >= 0 && v < POW2_SF_TABLE_SIZE ? pow2_sf_table[v] : float(std::exp2((v - 100) / 4.0));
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

const QuantisationTables& quantisation_tables()
{
    static const QuantisationTables tables = [] {
        QuantisationTables t;
        build_quantisation_tables(t.iq_table, t.pow2_sf_table);
        return t;
    }();
    return tables;
}

void inverse_quantize(float* spec_out, const int16_t* quant_in, const float* iq_table,
                      uint16_t frame_length)
{
    // Blocks of 8 lines that are all zero (most lines above the coded bandwidth, and the
    // bands without spectral data) are stored as zeros without table lookups.
    constexpr int BLOCK = 8;
    int k = 0;
    for (; k + BLOCK <= frame_length; k += BLOCK) {
        uint64_t words[2];
        std::memcpy(words, quant_in + k, sizeof words);
        if ((words[0] | words[1]) == 0) {
            std::memset(spec_out + k, 0, sizeof(float) * BLOCK);
            continue;
        }
        for (int i = k; i < k + BLOCK; ++i) spec_out[i] = dequantise_line(quant_in[i], iq_table);
    }
    for (; k < frame_length; ++k) spec_out[k] = dequantise_line(quant_in[k], iq_table);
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
            // Four lines per step (band widths are multiples of 4), all-zero steps without
            // lookups: coded bands hold many zeros too.
            int k = lo;
            for (; k + 4 <= hi; k += 4) {
                uint64_t word;
                std::memcpy(&word, quant_in + k, sizeof word);
                if (word == 0) {
                    std::memset(spec + k, 0, 4 * sizeof(float));
                    continue;
                }
                for (int i = k; i < k + 4; ++i) {
                    spec[i] = dequantise_line(quant_in[i], iq_table) * gain;
                }
            }
            for (; k < hi; ++k) spec[k] = dequantise_line(quant_in[k], iq_table) * gain;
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
