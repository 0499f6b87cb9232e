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

// a and b interleaved, a0 b0 a1 b1 ... a7 b7, as the low and high eight, for a and b in
// the lane order of mdct_avx_lane (a0 a1 a4 a5 | a2 a3 a6 a7): no lane crossing.
inline void interleave(__m256 a, __m256 b, __m256* low, __m256* high)
{
    *low = _mm256_unpacklo_ps(a, b);   // a0 b0 a1 b1 | a2 b2 a3 b3
    *high = _mm256_unpackhi_ps(a, b);  // a4 b4 a5 b5 | a6 b6 a7 b7
}

// The rows of the FFT's last pass (radix 4, ido 1) for the butterflies k..k+7 at x = in + 4k
// (their 32 inputs), each pair of rows loaded where the transpose first needs it, transposed
// within the halves into a: input j of the butterflies in a[j], in the lane order of
// mdct_avx_lane (row r takes butterfly k + mdct_avx_lane(r) into its low half and
// k + mdct_avx_lane(r + 4) into its high half).
[[gnu::always_inline]] inline void last_step_rows(const float* x, __m256* a)
{
    auto row = [x](int r) {
        return fft_avx_load_halves(x + 4 * mdct_avx_lane(r), x + 4 * mdct_avx_lane(r + 4));
    };
    const __m256 r0 = row(0);
    const __m256 r1 = row(1);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1);
    const __m256 r2 = row(2);
    const __m256 r3 = row(3);
    const __m256 t1 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    a[0] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    a[1] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    a[2] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    a[3] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// (v_re, v_im) rotated by the twiddle at p (sincos split: N/4 real parts, then the
// imaginary ones) into (*re, *im), as mdct.cpp's post-rotation.
template <int N>
[[gnu::always_inline]] inline void rotated(const float* sincos, int p, __m256 v_re, __m256 v_im,
                                           __m256* re, __m256* im)
{
    constexpr int n4 = N / 4;
    const __m256 r_re = _mm256_loadu_ps(sincos + p);
    const __m256 r_im = _mm256_loadu_ps(sincos + n4 + p);
    *re = v_re * r_im - v_im * r_re;
    *im = v_im * r_im + v_re * r_re;
}

// The FFT's last pass (radix 4, ido 1, from g, its input: split, N/4 points) and the
// post-rotation of mdct.cpp's rotate_and_reorder, eight entries per block in the lane order
// of mdct_avx_lane (sincos: the twiddles in that order): the last pass's step at k gives the
// rotated blocks k + L m (m = 0..3, L = N/16, the last pass's l1).
template <int N>
[[gnu::always_inline]] inline void last_rotated(const float* g, const float* sincos, int k,
                                                __m256* re, __m256* im)
{
    constexpr int F = N / 4;
    constexpr int L = F / 4;
    __m256 ar[4], ai[4];
    last_step_rows(g + 4 * k, ar);
    last_step_rows(g + F + 4 * k, ai);
    fft_butterfly4<+1>(ar, ai, re, im);
    for (int m = 0; m < 4; ++m) rotated<N>(sincos, k + L * m, re[m], im[m], &re[m], &im[m]);
}

// The reordering of mdct.cpp's rotate_and_reorder, eight entries per block: its step at k
// from the rotated blocks at k (a), N/8 + k (b), N/8 - 8 - k (c) and N/4 - 8 - k (d), each
// given as f(0) (real parts) and f(1) (imaginary parts); serves the outputs for k and
// N/8 - 8 - k. The puts as in mdct.cpp (puts.first and puts.second), each step's first-half
// outputs before its second-half ones.
template <int N, typename Puts, typename A, typename B, typename C, typename D>
[[gnu::always_inline]] inline void reorder(const Puts& puts, int k, A a, B b, C c, D d)
{
    constexpr int n2 = N / 2;
    constexpr int n4 = N / 4;
    constexpr int n8 = N / 8;
    const int kk = n8 - 8 - k;
    puts.first(2 * k, negate(b(1)), reverse(c(0)));
    puts.first(n4 + 2 * k, negate(a(0)), reverse(d(1)));
    puts.second(n2 + 2 * k, negate(b(0)), reverse(c(1)));
    puts.second(3 * n4 + 2 * k, a(1), negate(reverse(d(0))));
    puts.first(2 * kk, negate(d(1)), reverse(a(0)));
    puts.first(n4 + 2 * kk, negate(c(0)), reverse(b(1)));
    puts.second(n2 + 2 * kk, negate(d(0)), reverse(a(1)));
    puts.second(3 * n4 + 2 * kk, c(1), negate(reverse(b(0))));
}

// rotate_and_reorder below: the FFT's last pass, the post-rotation and the reordering of
// mdct.cpp's rotate_and_reorder, in one loop (x86-64) or two (32-bit x86). The puts as in
// mdct.cpp (puts.first and puts.second, one object: in 32-bit code two would hold two
// copies of the pointers they share, each spilled). y: N/2 floats of work space (used in
// 32-bit code only).
#if defined(__i386__)
// (v_re, v_im) rotated by the twiddle at p (rotated) into y at p (split).
template <int N>
[[gnu::always_inline]] inline void rotated_store(const float* sincos, int p, __m256 v_re,
                                                 __m256 v_im, float* y)
{
    __m256 re, im;
    rotated<N>(sincos, p, v_re, v_im, &re, &im);
    _mm256_storeu_ps(y + p, re);
    _mm256_storeu_ps(y + N / 4 + p, im);
}

// last_rotated's results for k stored into y at k + L m (split), with as few values live
// as the data allows: the real parts' sums and differences first (outputs 0 and 2's real
// parts go to y at once, to be read back for their rotation), then the imaginary parts';
// outputs 1 and 3 rotated and stored, then 0 and 2. The operations are fft_butterfly4's
// (S = +1) and last_rotated's.
template <int N>
[[gnu::always_inline]] inline void last_rotated_store(const float* g, const float* sincos, int k,
                                                      float* y)
{
    constexpr int F = N / 4;
    constexpr int L = F / 4;
    __m256 a[4];
    last_step_rows(g + 4 * k, a);
    const __m256 s02r = a[0] + a[2], d02r = a[0] - a[2];
    const __m256 s13r = a[1] + a[3], d13r = a[1] - a[3];
    _mm256_storeu_ps(y + k, s02r + s13r);
    _mm256_storeu_ps(y + k + 2 * L, s02r - s13r);
    last_step_rows(g + F + 4 * k, a);
    const __m256 s02i = a[0] + a[2], d02i = a[0] - a[2];
    const __m256 s13i = a[1] + a[3], d13i = a[1] - a[3];
    const __m256 o0i = s02i + s13i;
    const __m256 o2i = s02i - s13i;
    rotated_store<N>(sincos, k + L, d02r - d13i, d02i + d13r, y);
    rotated_store<N>(sincos, k + 3 * L, d02r + d13i, d02i - d13r, y);
    rotated_store<N>(sincos, k, _mm256_loadu_ps(y + k), o0i, y);
    rotated_store<N>(sincos, k + 2 * L, _mm256_loadu_ps(y + k + 2 * L), o2i, y);
}

// 32-bit x86 has eight vector registers: the one-loop form below (two last-pass steps of
// eight blocks each live at once) spills about one value to the stack for every two it
// stores, and ran 1.35 times its x86-64 time. Here the last pass and the rotation write the
// rotated blocks into y (split) and a second loop reorders from there, each value read
// where it is used.
template <int N, typename Puts>
void rotate_and_reorder(const float* g, const float* sincos, Puts puts, float* y)
{
    constexpr int L = N / 16;
    constexpr int n4 = N / 4;
    constexpr int n8 = N / 8;
    for (int k = 0; k < L; k += 8) last_rotated_store<N>(g, sincos, k, y);
    auto block = [y](int at) {
        return [at, y](int part) { return _mm256_loadu_ps(y + at + n4 * part); };
    };
    for (int k = 0; k < n8 / 2; k += 8) {
        reorder<N>(puts, k, block(k), block(n8 + k), block(n8 - 8 - k), block(n4 - 8 - k));
    }
}
#else
// A step of the reordering at k takes the rotated blocks at k, N/8 + k, N/8 - 8 - k and
// N/4 - 8 - k (and serves its outputs for k and N/8 - 8 - k); with L = N/16 the last
// pass's steps at k and L - 8 - k give the blocks of the reordering's steps at k and
// L - 8 - k: k + L m and L - 8 - k + L m, m = 0..3.
template <int N, typename Puts>
void rotate_and_reorder(const float* g, const float* sincos, Puts puts, float*)
{
    constexpr int L = N / 16;
    static_assert(L / 2 % 8 == 0);
    for (int k = 0; k < L / 2; k += 8) {
        const int k2 = L - 8 - k;
        __m256 p_re[4], p_im[4], q_re[4], q_im[4];
        last_rotated<N>(g, sincos, k, p_re, p_im);
        last_rotated<N>(g, sincos, k2, q_re, q_im);
        // Blocks as (real, imaginary) pairs: P m = k + L m, Q m = k2 + L m.
        auto block = [](const __m256* re, const __m256* im, int m) {
            return [re, im, m](int part) { return part == 0 ? re[m] : im[m]; };
        };
        reorder<N>(puts, k, block(p_re, p_im, 0), block(p_re, p_im, 2), block(q_re, q_im, 1),
                   block(q_re, q_im, 3));
        reorder<N>(puts, k2, block(q_re, q_im, 0), block(q_re, q_im, 2), block(p_re, p_im, 1),
                   block(p_re, p_im, 3));
    }
}
#endif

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
void mdct_avx_post_rotation(const float* g, const float* sincos_avx, float* x, float* y)
{
    rotate_and_reorder<N>(g, sincos_avx, PlainPuts{x}, y);
}

template <int N>
void mdct_avx_post_rotation_overlap(const float* g, const float* sincos_avx, const float* rise,
                                    const float* fall, float* overlap, float* out, float* y)
{
    rotate_and_reorder<N>(g, sincos_avx, OverlapPuts<N>{rise, fall, overlap, out}, y);
}

#else

// Never called without AVX (no plan has use_avx set).
template <int N>
int mdct_avx_pre_rotation_passes(const float*, const float*, const float*, float*)
{
    return 0;
}

template <int N>
void mdct_avx_post_rotation(const float*, const float*, float*, float*)
{
}

template <int N>
void mdct_avx_post_rotation_overlap(const float*, const float*, const float*, const float*, float*,
                                    float*, float*)
{
}

#endif

#define OSSEL_MDCT_AVX_LENGTH(N)                                                              \
    template int mdct_avx_pre_rotation_passes<N>(const float*, const float*, const float*,    \
                                                 float*);                                     \
    template void mdct_avx_post_rotation<N>(const float*, const float*, float*, float*);      \
    template void mdct_avx_post_rotation_overlap<N>(const float*, const float*, const float*, \
                                                    const float*, float*, float*, float*);
OSSEL_MDCT_AVX_LENGTH(2048)
OSSEL_MDCT_AVX_LENGTH(1024)
OSSEL_MDCT_AVX_LENGTH(256)
