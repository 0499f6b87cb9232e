// Mid/side stereo, intensity stereo and perceptual noise substitution.
#pragma once

#include <cstdint>

#include "decoder/syntax/ics.h"

void ms_decode(const IcStream* ics_first, const IcStream* ics_second, float* spec_first,
               float* spec_second, uint16_t frame_length);

void is_decode(IcStream* ics_first, IcStream* ics_second, const float* spec_first,
               float* spec_second, uint16_t frame_length);

void pns_decode(IcStream* ics, float* spec, uint16_t frame_length);

// Next value of the process-wide noise generator (linear congruential, seed 1).
uint32_t pns_random();
