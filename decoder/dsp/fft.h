// Mixed-radix (2, 3, 4, 5) complex FFT with precomputed plans, computed on separate
// arrays of real and imaginary parts so that the passes run four values per step.
#pragma once

#include <cstdint>

struct Complex {
    float re;
    float im;
};

struct FftPlan {
    float* work;            // 4n floats: two split buffers (n real parts, then n imaginary)
    const float* twiddles;  // 2n floats: real parts of the blocks (see cfft_init), then
                            // their imaginary parts
    uint16_t factors[15];   // [0] n, [1] factor count, [2..] factors in pass order
    uint16_t n;
    float* owned_twiddles;  // the twiddles when this plan made them; null when shared
    bool use_avx;           // run the AVX passes (set where the processor has them; the
                            // results are the same either way)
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

// The same transforms on split data: data holds n real parts followed by n imaginary
// parts (2n floats). The passes alternate between data and the plan's first work buffer,
// and the result is left wherever the last pass wrote it, which is returned (data or the
// work buffer, same layout): no final copy.
float* cfft_backward_split(FftPlan* plan, float* data);
float* cfft_forward_split(FftPlan* plan, float* data);

// Passes first to end - 1 of cfft_backward_split (numbered from 0 in the order of
// factors[2..]) for a caller that runs the others itself: data (not the plan's work
// buffer) holds the result of the passes before first; end at or beyond the pass count
// runs up to the last pass. Returns the buffer holding the result as cfft_backward_split
// does (data when no pass runs).
float* cfft_backward_split_passes(FftPlan* plan, float* data, int first, int end);
