// Inverse and forward MDCT of length N through a complex FFT of N/4 points.
#pragma once

#include <cstdint>

#include "decoder/dsp/fft.h"

struct MdctPlan {
    const Complex* sincos;  // N/4 twiddles (-sin t, -cos t), t = 2 pi (k + 1/8) / N
    Complex* z;             // N/4 work values
    Complex* y;             // N/4 work values
    FftPlan fft;            // N/4 points
    uint16_t n;             // N
    Complex* owned_sincos;  // the twiddles when this plan made them; null when shared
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

// x: N samples; X receives N values: X[k] = 2 sum_t x[t] cos(2 pi / N (t + n0)(k + 1/2))
// for k < N/2, and the negated mirror X[N/2 + j] = -X[N/2 - 1 - j] above.
void mdct_forward(MdctPlan* plan, const float* x, float* X);
