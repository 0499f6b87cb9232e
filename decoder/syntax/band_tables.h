// Scale factor band tables per SampleRateIndex, and the prediction band limits.
#pragma once

#include <cstdint>

// Long (1024-line) windows: band counts and band starts (entry [count] is 1024).
extern const uint8_t long_band_counts[12];
extern const uint16_t* const long_band_offsets[12];
// Short (128-line) windows.
extern const uint8_t short_band_counts[12];
extern const uint16_t* const short_band_offsets[12];
// Low delay (512-line) windows; rows exist for indices 3 to 7 only (count 0 elsewhere,
// offsets null).
extern const uint8_t ld_band_counts[12];
extern const uint16_t* const ld_band_offsets[12];
// Bands of a Main-profile long window that carry a prediction_used flag.
extern const uint8_t prediction_band_limit[12];
