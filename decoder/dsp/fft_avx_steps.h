// Steps of the FFT's AVX passes (fft_avx.cpp), the loads also used by the inverse MDCT's AVX
// forms, which run the FFT's first and last passes inside their own loops (mdct_avx.cpp).
// For files built with AVX enabled only.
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

// One step of a radix-4 pass with twiddles (outputs 1 to 3 twiddled): re(j) and im(j) read
// input j (possibly more than once), w(m, &wr, &wi) gives the twiddle of output m (1..3),
// and output m goes to out + stride m (real parts) and out + n + stride m (imaginary
// parts), which must not overlap what re and im read. Each value gets fft_butterfly4's and
// fft_twiddle's operations. Always inlined: a call would pass every input through memory.
template <int S, typename Re, typename Im, typename Twiddle>
[[gnu::always_inline]] inline void fft_avx_radix4_step(Re re, Im im, Twiddle w, float* out,
                                                       int stride, int n)
{
#if defined(__i386__)
    // 32-bit x86 has only eight vector registers, and the plain order below (all sixteen
    // sums and differences first) spills half of them. Here outputs 0 and 2 come from the
    // sums, real parts first, then 1 and 3 from the differences; each part is stored once
    // complete, and the inputs are read again where needed instead of held.
    {
        const __m256 s02r = re(0) + re(2);
        const __m256 s13r = re(1) + re(3);
        _mm256_storeu_ps(out, s02r + s13r);
        __m256 o2r = s02r - s13r;
        const __m256 s02i = im(0) + im(2);
        const __m256 s13i = im(1) + im(3);
        _mm256_storeu_ps(out + n, s02i + s13i);
        __m256 o2i = s02i - s13i;
        __m256 wr, wi;
        w(2, &wr, &wi);
        fft_twiddle<S>(o2r, o2i, wr, wi);
        _mm256_storeu_ps(out + 2 * stride, o2r);
        _mm256_storeu_ps(out + n + 2 * stride, o2i);
    }
    const __m256 d02r = re(0) - re(2);
    const __m256 d13i = im(1) - im(3);
    __m256 o1r = S > 0 ? d02r - d13i : d02r + d13i;
    __m256 o3r = S > 0 ? d02r + d13i : d02r - d13i;
    const __m256 d02i = im(0) - im(2);
    const __m256 d13r = re(1) - re(3);
    __m256 o1i = S > 0 ? d02i + d13r : d02i - d13r;
    __m256 o3i = S > 0 ? d02i - d13r : d02i + d13r;
    __m256 wr, wi;
    w(1, &wr, &wi);
    fft_twiddle<S>(o1r, o1i, wr, wi);
    _mm256_storeu_ps(out + stride, o1r);
    _mm256_storeu_ps(out + n + stride, o1i);
    w(3, &wr, &wi);
    fft_twiddle<S>(o3r, o3i, wr, wi);
    _mm256_storeu_ps(out + 3 * stride, o3r);
    _mm256_storeu_ps(out + n + 3 * stride, o3i);
#else
    __m256 ar[4], ai[4], orr[4], oi[4];
    for (int j = 0; j < 4; ++j) {
        ar[j] = re(j);
        ai[j] = im(j);
    }
    fft_butterfly4<S>(ar, ai, orr, oi);
    for (int m = 0; m < 4; ++m) {
        if (m > 0) {
            __m256 wr, wi;
            w(m, &wr, &wi);
            fft_twiddle<S>(orr[m], oi[m], wr, wi);
        }
        _mm256_storeu_ps(out + stride * m, orr[m]);
        _mm256_storeu_ps(out + n + stride * m, oi[m]);
    }
#endif
}
