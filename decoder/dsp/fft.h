// Mixed-radix (2, 3, 4, 5) complex FFT with precomputed plans.
#pragma once

#include <cstdint>

struct Complex {
    float re;
    float im;
};

struct FftPlan {
    Complex* work;            // n values: second buffer of the ping-pong passes
    const Complex* twiddles;  // n values, blocks per factor (see cfft_init)
    uint16_t factors[15];     // [0] n, [1] factor count, [2..] factors in pass order
    uint16_t n;
    Complex* owned_twiddles;  // the twiddles when this plan made them; null when shared
};

// Creates a plan for n points (n with factors 2, 3, 4, 5 only). Returns false when
// memory runs out; the plan is then empty.
bool cfft_init(FftPlan* plan, uint16_t n);

// Creates a plan that reads the twiddles and factors of tables (a plan made by cfft_init
// that outlives it, used read-only) and has only its work array of its own. Returns false
// when memory runs out or tables is empty; the plan is then empty.
bool cfft_init_shared(FftPlan* plan, const FftPlan* tables);

// Releases the plan's own arrays; a second call does nothing.
void cfft_free(FftPlan* plan);

// In-place unnormalised DFT of n values: D[m] = sum_j d[j] e^(+2 pi i j m / n).
void cfft_backward(FftPlan* plan, Complex* d);

// Same with exponent sign -1.
void cfft_forward(FftPlan* plan, Complex* d);
