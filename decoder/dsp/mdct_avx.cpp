// The inverse MDCT's AVX steps: this file alone (with fft_avx.cpp) is compiled with AVX
// enabled (see decoder/CMakeLists.txt); elsewhere it holds nothing the decoder calls.
#include "decoder/dsp/mdct_avx.h"

#if defined(__AVX__)
#include <immintrin.h>

#include "decoder/dsp/fft_butterflies.h"

namespace {

inline __m256 negate(__m256 v)
{
    return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f));
}

// The eight lanes in reverse order.
inline __m256 reverse(__m256 v)
{
    const __m256 halves = _mm256_permute2f128_ps(v, v, 1);
    return _mm256_shuffle_ps(halves, halves, _MM_SHUFFLE(0, 1, 2, 3));
}

// a and b interleaved, a0 b0 a1 b1 ... a7 b7, as the low and high eight.
inline void interleave(__m256 a, __m256 b, __m256* low, __m256* high)
{
    const __m256 lo = _mm256_unpacklo_ps(a, b);  // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256 hi = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
    *low = _mm256_permute2f128_ps(lo, hi, 0x20);
    *high = _mm256_permute2f128_ps(lo, hi, 0x31);
}

// The reordering of mdct.cpp's rotate_and_reorder, eight entries per block: one step takes
// the blocks at k, N/8 + k, N/8 - 8 - k and N/4 - 8 - k.
template <int N, typename First, typename Second>
void rotate_and_reorder(const float* f, const float* sincos, First first, Second second)
{
    constexpr int n2 = N / 2;
    constexpr int n4 = N / 4;
    constexpr int n8 = N / 8;
    static_assert(n8 / 2 % 8 == 0);
    auto rotated = [&](int p, __m256* re, __m256* im) {
        const __m256 v_re = _mm256_loadu_ps(f + p);
        const __m256 v_im = _mm256_loadu_ps(f + n4 + p);
        const __m256 r_re = _mm256_loadu_ps(sincos + p);
        const __m256 r_im = _mm256_loadu_ps(sincos + n4 + p);
        *re = v_re * r_im - v_im * r_re;
        *im = v_im * r_im + v_re * r_re;
    };
    for (int k = 0; k < n8 / 2; k += 8) {
        const int kk = n8 - 8 - k;
        __m256 a_re, a_im, b_re, b_im, c_re, c_im, d_re, d_im;
        rotated(k, &a_re, &a_im);
        rotated(n8 + k, &b_re, &b_im);
        rotated(kk, &c_re, &c_im);
        rotated(n4 - 8 - k, &d_re, &d_im);
        first(2 * k, negate(b_im), reverse(c_re));
        first(n4 + 2 * k, negate(a_re), reverse(d_im));
        second(n2 + 2 * k, negate(b_re), reverse(c_im));
        second(3 * n4 + 2 * k, a_im, negate(reverse(d_re)));
        first(2 * kk, negate(d_im), reverse(a_re));
        first(n4 + 2 * kk, negate(c_re), reverse(b_im));
        second(n2 + 2 * kk, negate(d_re), reverse(a_im));
        second(3 * n4 + 2 * kk, c_im, negate(reverse(b_re)));
    }
}

// z at k..k+7 (split), as mdct.cpp's inverse_fft computes it: with a = X[N/2 - 1 - 2k] and
// b = X[2k], z = s (a r_im - b r_re) + i s (b r_im + a r_re), s = -2/N.
template <int N>
inline void pre_rotated(const float* X, const float* sincos, int k, __m256* re, __m256* im)
{
    constexpr int n2 = N / 2;
    constexpr int n4 = N / 4;
    const __m256 vs = _mm256_set1_ps(float(-2.0 / N));
    // b = X[2k], X[2k + 2], ..., X[2k + 14].
    const __m256 u = _mm256_loadu_ps(X + 2 * k);
    const __m256 v = _mm256_loadu_ps(X + 2 * k + 8);
    const __m256 b = _mm256_shuffle_ps(_mm256_permute2f128_ps(u, v, 0x20),
                                       _mm256_permute2f128_ps(u, v, 0x31), _MM_SHUFFLE(2, 0, 2, 0));
    // a = X[N/2 - 1 - 2k], X[N/2 - 3 - 2k], ..., X[N/2 - 15 - 2k].
    const __m256 w0 = _mm256_loadu_ps(X + n2 - 16 - 2 * k);
    const __m256 w1 = _mm256_loadu_ps(X + n2 - 8 - 2 * k);
    const __m256 a =
        _mm256_shuffle_ps(_mm256_permute2f128_ps(w1, w0, 0x31),
                          _mm256_permute2f128_ps(w1, w0, 0x20), _MM_SHUFFLE(1, 3, 1, 3));
    const __m256 r_re = _mm256_loadu_ps(sincos + k);
    const __m256 r_im = _mm256_loadu_ps(sincos + n4 + k);
    *re = vs * (a * r_im - b * r_re);
    *im = vs * (b * r_im + a * r_re);
}

// Twiddle t (split: real parts, then imaginary ones F values later) applied to (re, im).
template <int F>
inline void twiddled(__m256& re, __m256& im, const float* t)
{
    fft_twiddle<+1>(re, im, _mm256_loadu_ps(t), _mm256_loadu_ps(t + F));
}

// The length-4 butterflies of a radix-4 pass over (re[j], im[j]), outputs m twiddled by
// the block at tw + (m - 1) IDO (m > 0) and stored at out + m STRIDE (split, F points).
template <int F, int IDO, int STRIDE>
inline void radix4_step(const __m256* re, const __m256* im, const float* tw, float* out)
{
    __m256 orr[4], oi[4];
    fft_butterfly4<+1>(re, im, orr, oi);
    for (int m = 0; m < 4; ++m) {
        if (m > 0) twiddled<F>(orr[m], oi[m], tw + (m - 1) * IDO);
        _mm256_storeu_ps(out + m * STRIDE, orr[m]);
        _mm256_storeu_ps(out + F + m * STRIDE, oi[m]);
    }
}

}  // namespace

template <int N>
int mdct_avx_pre_rotation_passes(const float* X, const float* sincos, const float* twiddles,
                                 float* out)
{
    constexpr int F = N / 4;  // the FFT's points
    if constexpr (F == 512) {
        // Radix 2 (ido 256, twiddles 0..255), then radix 4 (l1 2, ido 64, twiddles from
        // 256): the radix-4 butterflies at i take the radix-2 outputs at i + 64 j (sums,
        // block k = 0) and i + 256 + 64 j (twiddled differences, block k = 1), j = 0..3,
        // which come from the pre-rotated values at i + 64 j and i + 256 + 64 j.
        constexpr int IDO = 64;
        for (int i = 0; i < IDO; i += 8) {
            __m256 sr[4], si[4], dr[4], di[4];
            for (int j = 0; j < 4; ++j) {
                __m256 xr, xi, yr, yi;
                pre_rotated<N>(X, sincos, i + IDO * j, &xr, &xi);
                pre_rotated<N>(X, sincos, i + IDO * j + F / 2, &yr, &yi);
                sr[j] = xr + yr;
                si[j] = xi + yi;
                dr[j] = xr - yr;
                di[j] = xi - yi;
                twiddled<F>(dr[j], di[j], twiddles + i + IDO * j);
            }
            radix4_step<F, IDO, 2 * IDO>(sr, si, twiddles + F / 2 + i, out + i);
            radix4_step<F, IDO, 2 * IDO>(dr, di, twiddles + F / 2 + i, out + IDO + i);
        }
        return 2;
    } else {
        // Radix 4 (l1 1, ido F/4, twiddles from 0).
        constexpr int IDO = F / 4;
        static_assert(IDO % 8 == 0);
        for (int i = 0; i < IDO; i += 8) {
            __m256 re[4], im[4];
            for (int j = 0; j < 4; ++j) pre_rotated<N>(X, sincos, i + IDO * j, &re[j], &im[j]);
            radix4_step<F, IDO, IDO>(re, im, twiddles + i, out + i);
        }
        return 1;
    }
}

template <int N>
void mdct_avx_post_rotation(const float* f, const float* sincos, float* x)
{
    auto put = [x](int at, __m256 a, __m256 b) {
        __m256 low, high;
        interleave(a, b, &low, &high);
        _mm256_storeu_ps(x + at, low);
        _mm256_storeu_ps(x + at + 8, high);
    };
    rotate_and_reorder<N>(f, sincos, put, put);
}

template <int N>
void mdct_avx_post_rotation_overlap(const float* f, const float* sincos, const float* rise,
                                    const float* fall, float* overlap, float* out)
{
    constexpr int n2 = N / 2;
    // As in mdct.cpp: the first half overlap-added with the rising window, the second half
    // windowed by the falling one (read backwards) into out and overlap; the first half's
    // outputs read overlap before the second half's at the same positions rewrite it.
    auto rising = [=](int p, __m256 v) {
        _mm256_storeu_ps(out + p, _mm256_loadu_ps(overlap + p) + v * _mm256_loadu_ps(rise + p));
    };
    auto falling = [=](int p, __m256 v) {
        const __m256 w = v * reverse(_mm256_loadu_ps(fall + N - 8 - p));
        _mm256_storeu_ps(out + p, w);
        _mm256_storeu_ps(overlap + p - n2, w);
    };
    auto first = [=](int at, __m256 a, __m256 b) {
        __m256 low, high;
        interleave(a, b, &low, &high);
        rising(at, low);
        rising(at + 8, high);
    };
    auto second = [=](int at, __m256 a, __m256 b) {
        __m256 low, high;
        interleave(a, b, &low, &high);
        falling(at, low);
        falling(at + 8, high);
    };
    rotate_and_reorder<N>(f, sincos, first, second);
}

#else

// Never called without AVX (no plan has use_avx set).
template <int N>
int mdct_avx_pre_rotation_passes(const float*, const float*, const float*, float*)
{
    return 0;
}

template <int N>
void mdct_avx_post_rotation(const float*, const float*, float*)
{
}

template <int N>
void mdct_avx_post_rotation_overlap(const float*, const float*, const float*, const float*, float*,
                                    float*)
{
}

#endif

#define OSSEL_MDCT_AVX_LENGTH(N)                                                              \
    template int mdct_avx_pre_rotation_passes<N>(const float*, const float*, const float*,    \
                                                 float*);                                     \
    template void mdct_avx_post_rotation<N>(const float*, const float*, float*);              \
    template void mdct_avx_post_rotation_overlap<N>(const float*, const float*, const float*, \
                                                    const float*, float*, float*);
OSSEL_MDCT_AVX_LENGTH(2048)
OSSEL_MDCT_AVX_LENGTH(1024)
OSSEL_MDCT_AVX_LENGTH(256)
