// Steps of the FFT's AVX passes that the inverse MDCT's AVX forms run inside their own
// loops (fft_avx.cpp, mdct_avx.cpp), so that both compute them alike. For files built with
// AVX enabled only.
#pragma once

#include <immintrin.h>

#include "decoder/dsp/fft_butterflies.h"

// Four floats at p in the low half and four at q in the high half.
inline __m256 fft_avx_load_halves(const float* p, const float* q)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(q), 1);
}

// Rows r0..r3 of four floats in each half transposed within the halves (the 4 x 4
// transpose of the SSE pass, on two blocks at once).
inline void fft_avx_transpose_halves(__m256& r0, __m256& r1, __m256& r2, __m256& r3)
{
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// One step of the last radix-4 pass of N points (ido 1, l1 N/4): the butterflies of k..k+7,
// whose 32 inputs in[4k..4k+31] (split: imaginary parts N values later) are contiguous and
// a transpose turns into lanes of k. (re[m], im[m]) receives out[k + N/4 m .. + 7].
template <int S, int N>
inline void fft_avx_last_step(const float* in, int k, __m256* re, __m256* im)
{
    __m256 ar[4], ai[4];
    for (int j = 0; j < 4; ++j) {
        ar[j] = fft_avx_load_halves(in + 4 * (k + j), in + 4 * (k + 4 + j));
        ai[j] = fft_avx_load_halves(in + N + 4 * (k + j), in + N + 4 * (k + 4 + j));
    }
    fft_avx_transpose_halves(ar[0], ar[1], ar[2], ar[3]);
    fft_avx_transpose_halves(ai[0], ai[1], ai[2], ai[3]);
    fft_butterfly4<S>(ar, ai, re, im);
}
