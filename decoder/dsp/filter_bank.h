// Synthesis filter bank (inverse MDCT, windowing, overlap-add) and the forward filter
// bank that long-term prediction uses.
#pragma once

#include <ossel/decoder.h>

#include <cstdint>

#include "decoder/dsp/mdct.h"

// The windows and the plans' twiddles are built once per process for each N0 and shared
// read-only by every filter bank of that length (and every thread); a filter bank owns
// only its work space.
struct FilterBank {
    const float* long_window[2];   // rising halves, N0 values: sine, KBD (alpha 4)
    const float* long_falling[2];  // the same backwards: the falling halves in output order
    const float* short_window[2];  // N0/8 values: sine, KBD (alpha 6)
    const float* ld_window[2];     // N0/2 values: sine, low-overlap
    const float* ld_falling[2];    // the same backwards
    MdctPlan mdct_short;           // 2 * N0/8 = 256
    MdctPlan mdct_ld;              // N0 = 1024
    MdctPlan mdct_long;            // 2 * N0 = 2048
    float* scratch;                // 2 * 2 * N0 floats of per-call work space (both
                                   // directions use the first 2 * N0 of them)
    float* window_memory;          // one block holding all ten window tables above, in the
                                   // process-wide tables only (null in a filter bank)
    uint16_t frame_length;         // N0
};

// Sets up a filter bank for frame length n0 (1024; 960 works too) over the process-wide
// windows and twiddles of that length, building them on first use (thread-safe). Returns
// false when memory runs out or n0 is not a multiple of 32 whose transforms the FFT can
// do; filter_bank_free then still releases what was made.
bool filter_bank_init(FilterBank* fb, uint16_t n0);

// Releases plans and computed windows; a second call does nothing.
void filter_bank_free(FilterBank* fb);

// spec: N coefficients in window order; overlap (N) is read and rewritten; time_out
// receives 2N samples (the first N are the frame's output).
void inverse_filter_bank(FilterBank* fb, uint8_t window_sequence, uint8_t window_shape,
                         uint8_t window_shape_prev, const float* spec, float* overlap,
                         float* time_out, OsselObjectType object_type, uint16_t frame_length);

// in: 2N time samples; out receives 2N values from the forward MDCT (the first N are
// the spectrum). Never called for EIGHT_SHORT_SEQUENCE.
void forward_filter_bank(FilterBank* fb, uint8_t window_sequence, uint8_t window_shape,
                         uint8_t window_shape_prev, const float* in, float* out,
                         OsselObjectType object_type, uint16_t frame_length);
