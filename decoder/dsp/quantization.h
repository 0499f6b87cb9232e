// Inverse quantisation, scale factor gains and short-window de-interleaving.
#pragma once

#include <cmath>
#include <cstdint>

#include "decoder/syntax/ics.h"

// Entries of iq_table: i^(4/3) for every magnitude the syntax allows (0..8191).
constexpr int IQ_TABLE_SIZE = 8192;
// Entries of pow2_sf_table: 2^((i - 100) / 4) for i = 0..199.
constexpr int POW2_SF_TABLE_SIZE = 200;
// signed_iq_table holds sign(q) |q|^(4/3) for q = -SIGNED_IQ_LIMIT .. SIGNED_IQ_LIMIT: every
// value a codeword gives before an escape (codebook 11's largest is 16).
constexpr int SIGNED_IQ_LIMIT = 16;

// Fills both tables (IQ_TABLE_SIZE and POW2_SF_TABLE_SIZE floats), each value computed in
// double precision and rounded once.
void build_quantisation_tables(float* iq_table, float* pow2_sf_table);

struct QuantisationTables {
    float iq_table[IQ_TABLE_SIZE];
    float pow2_sf_table[POW2_SF_TABLE_SIZE];
    float signed_iq_table[2 * SIGNED_IQ_LIMIT + 1];  // entry SIGNED_IQ_LIMIT + q for q
};

// The gain of scale factor v, 2^((v - 100) / 4): the table, and beyond it the same formula
// (200 gives 2^25, continuing the table without a step).
inline float band_gain(int v, const float* pow2_sf_table)
{
    return v >= 0 && v < POW2_SF_TABLE_SIZE ? pow2_sf_table[v] : float(std::exp2((v - 100) / 4.0));
}

// out[k] = sign(q[k]) |q[k]|^(4/3) * gain for k < count (magnitudes clamped to 8191), except
// that a step of four lines from the first that are all zero gives zeros (for a finite
// gain the same thing; an infinite one, from a corrupt scale factor, keeps them zero).
void dequantise_band(float* out, const int16_t* q, int count, const float* iq_table, float gain);

// The process-wide tables of build_quantisation_tables, built on the first call
// (thread-safe) and read-only afterwards.
const QuantisationTables& quantisation_tables();

// spec_out[k] = sign(q) |q|^(4/3) for the frame_length values of quant_in; magnitudes
// above 8191 are clamped to 8191.
void inverse_quantize(float* spec_out, const int16_t* quant_in, const float* iq_table,
                      uint16_t frame_length);

// Multiplies each coded band by 2^((scale factor - 100) / 4).
void apply_scale_factors(const IcStream* ics, float* spec, const float* pow2_sf_table,
                         uint16_t frame_length);

// inverse_quantize followed by apply_scale_factors, in one pass over the lines where the
// coded bands follow each other without overlap (every stream the band tables allow;
// otherwise the two steps run one after the other). Same results either way.
void dequantise_and_scale(const IcStream* ics, float* spec, const int16_t* quant_in,
                          const float* iq_table, const float* pow2_sf_table, uint16_t frame_length);

// Brings an eight-short spectrum from grouped, band-interleaved order into window order.
void deinterleave_short_windows(const IcStream* ics, float* spec, uint16_t frame_length);

// dequantise_and_scale followed by deinterleave_short_windows for an eight-short
// stream, with the same results; in one pass straight into window order where the
// stream info has the layout the stream reader makes (otherwise the two steps).
void dequantise_short_windows(const IcStream* ics, float* spec, const int16_t* quant_in,
                              const float* iq_table, const float* pow2_sf_table,
                              uint16_t frame_length);
