// The inverse MDCT's AVX steps: this file alone (with fft_avx.cpp) is compiled with AVX
// enabled (see decoder/CMakeLists.txt); elsewhere it holds nothing the decoder calls.
#include "decoder/dsp/mdct_avx.h"

#if defined(__AVX__)
#include "decoder/dsp/fft_avx_steps.h"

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

// The FFT's last pass (radix 4, ido 1, from g, its input: split, N/4 points), the
// post-rotation and the reordering of mdct.cpp's rotate_and_reorder in one, eight entries
// per block. A step of the reordering at k takes the rotated blocks at k, N/8 + k,
// N/8 - 8 - k and N/4 - 8 - k (and serves its outputs for k and N/8 - 8 - k); with
// L = N/16 (the last pass's l1), the last pass's steps at k and L - 8 - k give the blocks
// of the reordering's steps at k and L - 8 - k: k + L m and L - 8 - k + L m, m = 0..3.
// The puts as in mdct.cpp (puts.first and puts.second, one object: in 32-bit code two
// would hold two copies of the pointers they share, each spilled), each step's first-half
// outputs before its second-half ones.
template <int N, typename Puts>
void rotate_and_reorder(const float* g, const float* sincos, Puts puts)
{
    constexpr int F = N / 4;
    constexpr int L = F / 4;
    constexpr int n2 = N / 2;
    constexpr int n4 = N / 4;
    constexpr int n8 = N / 8;
    static_assert(L / 2 % 8 == 0);
    // The last pass's outputs k + L m (m = 0..3), rotated as mdct.cpp's post_rotation.
    auto last_rotated = [&](int k, __m256* re, __m256* im) {
        fft_avx_last_step<+1, F>(g, k, re, im);
        for (int m = 0; m < 4; ++m) {
            const int p = k + L * m;
            const __m256 v_re = re[m];
            const __m256 v_im = im[m];
            const __m256 r_re = _mm256_loadu_ps(sincos + p);
            const __m256 r_im = _mm256_loadu_ps(sincos + n4 + p);
            re[m] = v_re * r_im - v_im * r_re;
            im[m] = v_im * r_im + v_re * r_re;
        }
    };
    // The reordering's step at k from the rotated blocks at k (a), N/8 + k (b),
    // N/8 - 8 - k (c) and N/4 - 8 - k (d).
    auto reorder = [&](int k, const __m256* a, const __m256* b, const __m256* c, const __m256* d) {
        const int kk = n8 - 8 - k;
        puts.first(2 * k, negate(b[1]), reverse(c[0]));
        puts.first(n4 + 2 * k, negate(a[0]), reverse(d[1]));
        puts.second(n2 + 2 * k, negate(b[0]), reverse(c[1]));
        puts.second(3 * n4 + 2 * k, a[1], negate(reverse(d[0])));
        puts.first(2 * kk, negate(d[1]), reverse(a[0]));
        puts.first(n4 + 2 * kk, negate(c[0]), reverse(b[1]));
        puts.second(n2 + 2 * kk, negate(d[0]), reverse(a[1]));
        puts.second(3 * n4 + 2 * kk, c[1], negate(reverse(b[0])));
    };
    for (int k = 0; k < L / 2; k += 8) {
        const int k2 = L - 8 - k;
        __m256 p_re[4], p_im[4], q_re[4], q_im[4];
        last_rotated(k, p_re, p_im);
        last_rotated(k2, q_re, q_im);
        // Blocks as (real, imaginary) pairs: P m = k + L m, Q m = k2 + L m.
        const __m256 p0[2] = {p_re[0], p_im[0]}, p1[2] = {p_re[1], p_im[1]};
        const __m256 p2[2] = {p_re[2], p_im[2]}, p3[2] = {p_re[3], p_im[3]};
        const __m256 q0[2] = {q_re[0], q_im[0]}, q1[2] = {q_re[1], q_im[1]};
        const __m256 q2[2] = {q_re[2], q_im[2]}, q3[2] = {q_re[3], q_im[3]};
        reorder(k, p0, p2, q1, q3);
        reorder(k2, q0, q2, p1, p3);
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

// The length-4 butterflies of the first radix-4 pass (l1 1) over (re[j], im[j]), outputs m
// twiddled by the block at tw + (m - 1) IDO (m > 0) and stored at out + m IDO (split, F
// points).
template <int F, int IDO>
inline void radix4_step(const __m256* re, const __m256* im, const float* tw, float* out)
{
    __m256 orr[4], oi[4];
    fft_butterfly4<+1>(re, im, orr, oi);
    for (int m = 0; m < 4; ++m) {
        if (m > 0) twiddled<F>(orr[m], oi[m], tw + (m - 1) * IDO);
        _mm256_storeu_ps(out + m * IDO, orr[m]);
        _mm256_storeu_ps(out + F + m * IDO, oi[m]);
    }
}

}  // namespace

template <int N>
int mdct_avx_pre_rotation_passes(const float* X, const float* sincos, const float* twiddles,
                                 float* out)
{
    constexpr int F = N / 4;  // the FFT's points
    if constexpr (F == 512) {
        // Radix 2 (l1 1, ido 256, twiddles from 0). Taking the first radix-4 pass along
        // too (eight rotated values per step) needs more than the 16 registers of AVX (8
        // in 32-bit code): the spills made it slower.
        constexpr int IDO = F / 2;
        for (int i = 0; i < IDO; i += 8) {
            __m256 xr, xi, yr, yi;
            pre_rotated<N>(X, sincos, i, &xr, &xi);
            pre_rotated<N>(X, sincos, i + IDO, &yr, &yi);
            _mm256_storeu_ps(out + i, xr + yr);
            _mm256_storeu_ps(out + F + i, xi + yi);
            __m256 dr = xr - yr, di = xi - yi;
            twiddled<F>(dr, di, twiddles + i);
            _mm256_storeu_ps(out + IDO + i, dr);
            _mm256_storeu_ps(out + F + IDO + i, di);
        }
    } else {
        // Radix 4 (l1 1, ido F/4, twiddles from 0).
        constexpr int IDO = F / 4;
        static_assert(IDO % 8 == 0);
        for (int i = 0; i < IDO; i += 8) {
            __m256 re[4], im[4];
            for (int j = 0; j < 4; ++j) pre_rotated<N>(X, sincos, i + IDO * j, &re[j], &im[j]);
            radix4_step<F, IDO>(re, im, twiddles + i, out + i);
        }
    }
    return 1;
}

namespace {

// The puts of mdct_avx_post_rotation: both halves stored into x.
struct PlainPuts {
    float* x;
    void first(int at, __m256 a, __m256 b) const
    {
        __m256 low, high;
        interleave(a, b, &low, &high);
        _mm256_storeu_ps(x + at, low);
        _mm256_storeu_ps(x + at + 8, high);
    }
    void second(int at, __m256 a, __m256 b) const { first(at, a, b); }
};

// The puts of mdct_avx_post_rotation_overlap, as in mdct.cpp: the first half overlap-added
// with the rising window, the second half windowed by the falling one (in output order) into
// out and overlap; the first half's outputs read overlap before the second half's at the
// same positions rewrite it.
template <int N>
struct OverlapPuts {
    const float* rise;
    const float* fall;
    float* overlap;
    float* out;
    void rising(int p, __m256 v) const
    {
        _mm256_storeu_ps(out + p, _mm256_loadu_ps(overlap + p) + v * _mm256_loadu_ps(rise + p));
    }
    void falling(int p, __m256 v) const
    {
        const __m256 w = v * _mm256_loadu_ps(fall + p - N / 2);
        _mm256_storeu_ps(out + p, w);
        _mm256_storeu_ps(overlap + p - N / 2, w);
    }
    void first(int at, __m256 a, __m256 b) const
    {
        __m256 low, high;
        interleave(a, b, &low, &high);
        rising(at, low);
        rising(at + 8, high);
    }
    void second(int at, __m256 a, __m256 b) const
    {
        __m256 low, high;
        interleave(a, b, &low, &high);
        falling(at, low);
        falling(at + 8, high);
    }
};

}  // namespace

template <int N>
void mdct_avx_post_rotation(const float* g, const float* sincos, float* x)
{
    rotate_and_reorder<N>(g, sincos, PlainPuts{x});
}

template <int N>
void mdct_avx_post_rotation_overlap(const float* g, const float* sincos, const float* rise,
                                    const float* fall, float* overlap, float* out)
{
    rotate_and_reorder<N>(g, sincos, OverlapPuts<N>{rise, fall, overlap, out});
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
