// Temporal noise shaping: all-pole filtering of decoded spectra and the matching
// all-zero filtering of long-term prediction estimates.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/syntax/ics.h"

// All-pole filtering of spec (frame_length lines, window order) with the frame's TNS
// filters; does nothing when tns_data_present is 0.
void tns_decode_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
                      OsselObjectType object_type, float* spec, uint16_t frame_length);

// The matching all-zero filtering, for long-term prediction estimates.
void tns_encode_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
                      OsselObjectType object_type, float* spec, uint16_t frame_length);

// Turns order raw codes of coef_res_bits resolution into direct-form coefficients
// lpc[0..order] (lpc[0] = 1); order is at most 20 and lpc holds order + 1 values.
void tns_decode_coef(uint8_t order, uint8_t coef_res_bits, uint8_t coef_compress,
                     const uint8_t* codes, float* lpc);

// Filter size lines starting at spec[0], in steps of inc (+1 or -1), in place, from zero state:
// all-pole y[m] = x[m] - sum_j lpc[j] y[m - j], all-zero y[m] = x[m] + sum_j lpc[j] x[m - j].
void tns_ar_filter(float* spec, int size, int inc, const float* lpc, int order);
void tns_ma_filter(float* spec, int size, int inc, const float* lpc, int order);

// Highest band TNS filters for the stream's windows and rate (0 for an index above 11).
uint8_t max_tns_sfb(const IcStream* ics, uint8_t sf_index, OsselObjectType object_type);
// Largest filter order: 7 for short windows; 20 for Main, LTP, ER LTP and LD long
// windows; 12 for the others.
uint8_t tns_max_order(const IcStream* ics, uint8_t sf_index, OsselObjectType object_type);
