// Mid/side stereo, intensity stereo and perceptual noise substitution.
#pragma once

#include <cstdint>

#include "decoder/syntax/ics.h"

// Mid/side: for the bands ics_first's ms_mask_present and ms_used select, turns (l, r)
// into (l + r, l - r) in both spectra (window order). Skips intensity bands of the
// second channel and noise bands of the first.
void ms_decode(const IcStream* ics_first, const IcStream* ics_second, float* spec_first,
               float* spec_second, uint16_t frame_length);

// Intensity: every band of the second channel coded with INTENSITY_HCB or
// INTENSITY_HCB2 becomes the first channel's lines times 2^(-position/4), negated for
// INTENSITY_HCB2 and for M/S-flagged bands (ms_mask_present 1); clears those bands'
// prediction_used flags in both streams.
void is_decode(IcStream* ics_first, IcStream* ics_second, const float* spec_first,
               float* spec_second, uint16_t frame_length);

// Seed of a decoder's noise generator.
constexpr uint32_t PNS_SEED = 1;

// Noise substitution: fills every NOISE_HCB band with values of the generator whose state
// is *random_state (advanced past the values drawn), scaled to the band's noise energy, and
// clears the band's prediction_used and ltp_long_used flags.
void pns_decode(IcStream* ics, float* spec, uint16_t frame_length, uint32_t* random_state);

// Advances the noise generator state (linear congruential) and returns the new value.
uint32_t pns_random(uint32_t* random_state);
