// Temporal noise shaping: all-pole filtering of decoded spectra and the matching
// all-zero filtering of long-term prediction estimates.
#pragma once

#include <cstdint>

#include "decoder/syntax/ics.h"

void tns_decode_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
                      uint8_t object_type, float* spec, uint16_t frame_length);

void tns_encode_frame(const IcStream* ics, const TnsInfo* tns, uint8_t sf_index,
                      uint8_t object_type, float* spec, uint16_t frame_length);

// Turns order raw codes of coef_res_bits resolution into direct-form coefficients
// lpc[0..order] (lpc[0] = 1).
void tns_decode_coef(uint8_t order, uint8_t coef_res_bits, uint8_t coef_compress,
                     const uint8_t* codes, float* lpc);

void tns_ar_filter(float* spec, int size, int inc, const float* lpc, int order);
void tns_ma_filter(float* spec, int size, int inc, const float* lpc, int order);

uint8_t max_tns_sfb(const IcStream* ics, uint8_t sf_index, uint8_t object_type);
uint8_t tns_max_order(const IcStream* ics, uint8_t sf_index, uint8_t object_type);
