// Inverse and forward MDCT of length N through a complex FFT of N/4 points.
#pragma once

#include <cstdint>

#include "decoder/dsp/fft.h"

// Complex arrays here are split: N/4 real parts followed by N/4 imaginary parts.
struct MdctPlan {
    const float* sincos;  // N/4 twiddles (-sin t, -cos t), t = 2 pi (k + 1/8) / N
    // For the lengths with AVX forms (mdct_avx.h), the same twiddles again in the AVX
    // post-rotation's lane order (mdct_avx_lane); null otherwise.
    const float* sincos_avx;
    float* z;             // N/4 work values
    float* y;             // N/4 work values
    FftPlan fft;          // N/4 points
    uint16_t n;           // N
    float* owned_sincos;  // the twiddles when this plan made them; null when shared
};

// Fills a plan for transform length N (a multiple of 8). Returns false when memory
// runs out.
bool mdct_init(MdctPlan* plan, uint16_t n);

// Fills a plan that reads the twiddles of tables (a plan made by mdct_init that outlives
// it, used read-only) and has only its work values of its own. Returns false when memory
// runs out or tables is empty.
bool mdct_init_shared(MdctPlan* plan, const MdctPlan* tables);

// Releases the plan's own arrays; a second call does nothing.
void mdct_free(MdctPlan* plan);

// X: N/2 coefficients; x receives N samples,
// x[t] = (2/N) sum_k X[k] cos(2 pi / N (t + n0)(k + 1/2)), n0 = (N/2 + 1) / 2.
void mdct_inverse(MdctPlan* plan, const float* X, float* x);

// mdct_inverse of X followed by a long window's synthesis, straight from the transform's
// output (no intermediate array): with x that output and N/2 = h, out[t] = overlap[t] +
// x[t] * rise[t] and out[h + t] = overlap[t] (rewritten) = x[h + t] * fall[t] for t < h:
// rise holds the rising half of the window and fall the falling half in output order (the
// rising half of the frame's window backwards), h values each; out receives N samples.
void mdct_inverse_overlap(MdctPlan* plan, const float* X, const float* rise, const float* fall,
                          float* overlap, float* out);

// x: N samples; X receives N values: X[k] = 2 sum_t x[t] cos(2 pi / N (t + n0)(k + 1/2))
// for k < N/2, and the negated mirror X[N/2 + j] = -X[N/2 - 1 - j] above.
void mdct_forward(MdctPlan* plan, const float* x, float* X);
