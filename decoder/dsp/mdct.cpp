// MDCT of length N through an N/4-point complex FFT: the real input is folded into N/4
// complex values, rotated by e^(-i theta_k), transformed, and rotated back. The complex
// arrays are split (real parts, then imaginary parts) like the FFT's; where N/8 is a
// multiple of 4 the inverse transform's rotations and reordering run four values per step
// with SSE, with the scalar form's arithmetic value for value, and for the filter banks'
// lengths eight per step with AVX where the processor has it (mdct_avx.cpp), the same way.
#include "decoder/dsp/mdct.h"

#include <cmath>
#include <cstdlib>

#include "decoder/aligned_memory.h"
#include "decoder/dsp/fft_butterflies.h"
#include "decoder/dsp/mdct_avx.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#define OSSEL_MDCT_SSE 1
#endif

namespace {

#if OSSEL_MDCT_SSE
inline __m128 negate(__m128 v)
{
    return _mm_xor_ps(v, _mm_set1_ps(-0.0f));
}

inline __m128 reverse(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// x[0..7] = a0 b0 a1 b1 a2 b2 a3 b3.
inline void store_interleaved(float* x, __m128 a, __m128 b)
{
    _mm_storeu_ps(x, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(x + 4, _mm_unpackhi_ps(a, b));
}
#endif

}  // namespace

bool mdct_init(MdctPlan* plan, uint16_t n)
{
    *plan = MdctPlan{};
    if (n < 8 || n % 8 != 0) return false;
    const int n4 = n / 4;
    // The AVX lengths' second copy (sincos_avx) follows the first.
    const bool avx_copy = mdct_avx_length(n);
    plan->owned_sincos =
        static_cast<float*>(aligned_calloc((avx_copy ? 4 : 2) * size_t(n4), sizeof(float)));
    plan->z = static_cast<float*>(aligned_calloc(2 * size_t(n4), sizeof(float)));
    plan->y = static_cast<float*>(aligned_calloc(2 * size_t(n4), sizeof(float)));
    if (plan->owned_sincos == nullptr || plan->z == nullptr || plan->y == nullptr ||
        !cfft_init(&plan->fft, uint16_t(n4))) {
        mdct_free(plan);
        return false;
    }
    const double two_pi = 6.283185307179586476925286766559;
    for (int k = 0; k < n4; ++k) {
        const double theta = two_pi * (k + 0.125) / n;
        plan->owned_sincos[k] = float(-std::sin(theta));
        plan->owned_sincos[n4 + k] = float(-std::cos(theta));
    }
    plan->sincos = plan->owned_sincos;
    if (avx_copy) {
        float* copy = plan->owned_sincos + 2 * n4;
        for (int k = 0; k < 2 * n4; k += 8) {
            for (int i = 0; i < 8; ++i) copy[k + i] = plan->sincos[k + mdct_avx_lane(i)];
        }
        plan->sincos_avx = copy;
    }
    plan->n = n;
    return true;
}

bool mdct_init_shared(MdctPlan* plan, const MdctPlan* tables)
{
    *plan = MdctPlan{};
    if (tables->n == 0 || tables->sincos == nullptr) return false;
    const size_t n4 = tables->n / 4u;
    plan->z = static_cast<float*>(aligned_calloc(2 * n4, sizeof(float)));
    plan->y = static_cast<float*>(aligned_calloc(2 * n4, sizeof(float)));
    if (plan->z == nullptr || plan->y == nullptr || !cfft_init_shared(&plan->fft, &tables->fft)) {
        mdct_free(plan);
        return false;
    }
    plan->sincos = tables->sincos;
    plan->sincos_avx = tables->sincos_avx;
    plan->n = tables->n;
    return true;
}

void mdct_free(MdctPlan* plan)
{
    cfft_free(&plan->fft);
    aligned_free(plan->y);
    aligned_free(plan->z);
    aligned_free(plan->owned_sincos);
    plan->y = nullptr;
    plan->z = nullptr;
    plan->owned_sincos = nullptr;
    plan->sincos = nullptr;
    plan->sincos_avx = nullptr;
    plan->n = 0;
}

namespace {

// The inverse transform's steps below take the plan's N, or FixedN when it is not 0: the
// common lengths known at compile time turn the many offsets into constants, which
// keeps the loops inside the registers of 32-bit x86.

// Whether the four-wide steps apply: N/8 a multiple of 4.
inline bool four_wide(int n)
{
#if OSSEL_MDCT_SSE
    return n / 8 % 4 == 0;
#else
    (void)n;
    return false;
#endif
}

#if OSSEL_MDCT_SSE
// The pre-rotation of k..k+3 (split) for length n: with a = X[N/2 - 1 - 2k] and b = X[2k],
// z = s (a r_im - b r_re) + i s (b r_im + a r_re), s = -2/N, as the scalar loop below.
inline void pre_rotated(const float* X, const float* sincos, int n, int k, __m128* re, __m128* im)
{
    const int n2 = n / 2;
    const __m128 vs = _mm_set1_ps(float(-2.0 / n));
    const __m128 lo = _mm_loadu_ps(X + 2 * k);
    const __m128 hi = _mm_loadu_ps(X + 2 * k + 4);
    const __m128 b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 w0 = _mm_loadu_ps(X + n2 - 8 - 2 * k);
    const __m128 w1 = _mm_loadu_ps(X + n2 - 4 - 2 * k);
    const __m128 a = _mm_shuffle_ps(w1, w0, _MM_SHUFFLE(1, 3, 1, 3));
    const __m128 r_re = _mm_loadu_ps(sincos + k);
    const __m128 r_im = _mm_loadu_ps(sincos + n / 4 + k);
    *re = vs * (a * r_im - b * r_re);
    *im = vs * (b * r_im + a * r_re);
}

// The pre-rotation and the FFT's first pass (of its N/4 points, twiddles the FFT plan's)
// in one, as the pre-rotation loop and the FFT's pass compute them, the rotated values
// going from registers into the butterflies: the radix-2 pass of 512 points, the first
// radix-4 pass of 256 and 64. Writes the pass's result into out (split, N/4 values) and
// returns the number of passes run (1).
template <int N>
int pre_rotation_passes(const float* X, const float* sincos, const float* twiddles, float* out)
{
    constexpr int F = N / 4;
    if constexpr (F == 512) {
        constexpr int IDO = F / 2;
        for (int i = 0; i < IDO; i += 4) {
            __m128 xr, xi, yr, yi;
            pre_rotated(X, sincos, N, i, &xr, &xi);
            pre_rotated(X, sincos, N, i + IDO, &yr, &yi);
            _mm_storeu_ps(out + i, xr + yr);
            _mm_storeu_ps(out + F + i, xi + yi);
            __m128 dr = xr - yr, di = xi - yi;
            fft_twiddle<+1>(dr, di, _mm_loadu_ps(twiddles + i), _mm_loadu_ps(twiddles + F + i));
            _mm_storeu_ps(out + IDO + i, dr);
            _mm_storeu_ps(out + F + IDO + i, di);
        }
    } else {
        constexpr int IDO = F / 4;
        static_assert(IDO % 4 == 0);
        for (int i = 0; i < IDO; i += 4) {
            __m128 ar[4], ai[4], orr[4], oi[4];
            for (int j = 0; j < 4; ++j) pre_rotated(X, sincos, N, i + IDO * j, &ar[j], &ai[j]);
            fft_butterfly4<+1>(ar, ai, orr, oi);
            for (int m = 0; m < 4; ++m) {
                if (m > 0) {
                    fft_twiddle<+1>(orr[m], oi[m], _mm_loadu_ps(twiddles + (m - 1) * IDO + i),
                                    _mm_loadu_ps(twiddles + F + (m - 1) * IDO + i));
                }
                _mm_storeu_ps(out + m * IDO + i, orr[m]);
                _mm_storeu_ps(out + F + m * IDO + i, oi[m]);
            }
        }
    }
    return 1;
}
#endif

// Steps 1 and 2 of the inverse transform: pre-rotation and FFT (the SSE and scalar
// forms). Returns the FFT's result (split, in the plan's work space).
template <int FixedN>
const float* inverse_fft(MdctPlan* plan, const float* X)
{
    const int n = FixedN > 0 ? FixedN : plan->n;
    const int n2 = n / 2;
    const int n4 = n / 4;
    const float* sc_re = plan->sincos;
    const float* sc_im = plan->sincos + n4;
    float* z_re = plan->z;
    float* z_im = plan->z + n4;
    // The scale carries the output sign: this ordering of the fold yields -(2/N) sum ...,
    // so -2/N gives x[t] = +(2/N) sum_k X[k] cos(...) (exact for N a power of two).
    const float s = float(-2.0 / n);
    const bool vector = four_wide(n);

    // Pre-rotation: a = X[N/2 - 1 - 2k], b = X[2k].
    int k = 0;
#if OSSEL_MDCT_SSE
    if (vector) {
        // The filter banks' lengths (those of the AVX forms): with the FFT's first pass.
        if constexpr (mdct_avx_length(FixedN)) {
            const int done =
                pre_rotation_passes<FixedN>(X, plan->sincos, plan->fft.twiddles, plan->z);
            return cfft_backward_split_passes(&plan->fft, plan->z, done, plan->fft.factors[1]);
        }
        for (; k < n4; k += 4) {
            __m128 re, im;
            pre_rotated(X, plan->sincos, n, k, &re, &im);
            _mm_storeu_ps(z_re + k, re);
            _mm_storeu_ps(z_im + k, im);
        }
    }
#endif
    for (; k < n4; ++k) {
        const float a = X[n2 - 1 - 2 * k];
        const float b = X[2 * k];
        z_re[k] = s * (a * sc_im[k] - b * sc_re[k]);
        z_im[k] = s * (b * sc_im[k] + a * sc_re[k]);
    }

    return cfft_backward_split(&plan->fft, plan->z);
}

// Step 3, the post-rotation of the FFT's result f into the plan's y (split; a plain
// loop, vectorised by the compiler).
template <int FixedN>
void post_rotation(MdctPlan* plan, const float* f)
{
    const int n4 = (FixedN > 0 ? FixedN : plan->n) / 4;
    const float* sc_re = plan->sincos;
    const float* sc_im = plan->sincos + n4;
    const float* f_re = f;
    const float* f_im = f + n4;
    float* y_re = plan->y;
    float* y_im = plan->y + n4;
    for (int k = 0; k < n4; ++k) {
        const float v_re = f_re[k];
        const float v_im = f_im[k];
        y_re[k] = v_re * sc_im[k] - v_im * sc_re[k];
        y_im[k] = v_im * sc_im[k] + v_re * sc_re[k];
    }
}

// Step 4, the reordering: for k < N/8 the eight outputs x[2k], x[2k + 1], x[N/4 + 2k],
// x[N/4 + 2k + 1], x[N/2 + 2k], ..., x[3N/4 + 2k + 1] come from y. The put functions
// receive them, four k at a time (two vectors, a and b, interleaved as a0 b0 a1 b1 ...)
// where possible, then one k at a time; first4 and first2 take the outputs of the first
// half, second4 and second2 those of the second, always after the first half's outputs
// at the same distance from the half's start.
template <int FixedN, typename First4, typename Second4, typename First2, typename Second2>
void inverse_reorder(const MdctPlan* plan, bool vector, First4 first4, Second4 second4,
                     First2 first2, Second2 second2)
{
    const int n = FixedN > 0 ? FixedN : plan->n;
    const int n2 = n / 2;
    const int n4 = n / 4;
    const int n8 = n / 8;
    const float* y_re = plan->y;
    const float* y_im = plan->y + n4;
    int k = 0;
#if OSSEL_MDCT_SSE
    if (vector) {
        for (; k < n8; k += 4) {
            const __m128 yr_k = _mm_loadu_ps(y_re + k);
            const __m128 yi_k = _mm_loadu_ps(y_im + k);
            const __m128 yr_8k = _mm_loadu_ps(y_re + n8 + k);
            const __m128 yi_8k = _mm_loadu_ps(y_im + n8 + k);
            // Entries n8 - 1 - k .. n8 - 4 - k and n4 - 1 - k .. n4 - 4 - k, in that order.
            const __m128 yr_8r = reverse(_mm_loadu_ps(y_re + n8 - 4 - k));
            const __m128 yi_8r = reverse(_mm_loadu_ps(y_im + n8 - 4 - k));
            const __m128 yr_4r = reverse(_mm_loadu_ps(y_re + n4 - 4 - k));
            const __m128 yi_4r = reverse(_mm_loadu_ps(y_im + n4 - 4 - k));
            first4(2 * k, negate(yi_8k), yr_8r);
            first4(n4 + 2 * k, negate(yr_k), yi_4r);
            second4(n2 + 2 * k, negate(yr_8k), yi_8r);
            second4(3 * n4 + 2 * k, yi_k, negate(yr_4r));
        }
    }
#else
    (void)vector;
    (void)first4;
    (void)second4;
#endif
    for (; k < n8; ++k) {
        first2(2 * k, -y_im[n8 + k], y_re[n8 - 1 - k]);
        first2(n4 + 2 * k, -y_re[k], y_im[n4 - 1 - k]);
        second2(n2 + 2 * k, -y_re[n8 + k], y_im[n8 - 1 - k]);
        second2(3 * n4 + 2 * k, y_im[k], -y_re[n4 - 1 - k]);
    }
}

#if OSSEL_MDCT_SSE
// Steps 3 and 4 in one: the post-rotation of the FFT's result f computed where the
// reordering needs it, without the plan's y (for N/8 a multiple of 8). One step takes the
// blocks of four entries at k, N/8 + k, N/8 - 4 - k and N/4 - 4 - k, which serve
// inverse_reorder's steps k and N/8 - 4 - k, in that order; the puts as there.
template <int FixedN, typename First4, typename Second4>
void rotate_and_reorder(const MdctPlan* plan, const float* f, First4 first4, Second4 second4)
{
    const int n = FixedN > 0 ? FixedN : plan->n;
    const int n2 = n / 2;
    const int n4 = n / 4;
    const int n8 = n / 8;
    const float* sc_re = plan->sincos;
    const float* sc_im = plan->sincos + n4;
    const float* f_re = f;
    const float* f_im = f + n4;
    // y at p..p+3, as post_rotation computes it.
    auto rotated = [&](int p, __m128* re, __m128* im) {
        const __m128 v_re = _mm_loadu_ps(f_re + p);
        const __m128 v_im = _mm_loadu_ps(f_im + p);
        const __m128 r_re = _mm_loadu_ps(sc_re + p);
        const __m128 r_im = _mm_loadu_ps(sc_im + p);
        *re = v_re * r_im - v_im * r_re;
        *im = v_im * r_im + v_re * r_re;
    };
    for (int k = 0; k < n8 / 2; k += 4) {
        const int kk = n8 - 4 - k;
        __m128 a_re, a_im, b_re, b_im, c_re, c_im, d_re, d_im;
        rotated(k, &a_re, &a_im);
        rotated(n8 + k, &b_re, &b_im);
        rotated(kk, &c_re, &c_im);
        rotated(n4 - 4 - k, &d_re, &d_im);
        first4(2 * k, negate(b_im), reverse(c_re));
        first4(n4 + 2 * k, negate(a_re), reverse(d_im));
        second4(n2 + 2 * k, negate(b_re), reverse(c_im));
        second4(3 * n4 + 2 * k, a_im, negate(reverse(d_re)));
        first4(2 * kk, negate(d_im), reverse(a_re));
        first4(n4 + 2 * kk, negate(c_re), reverse(b_im));
        second4(n2 + 2 * kk, negate(d_re), reverse(a_im));
        second4(3 * n4 + 2 * kk, c_im, negate(reverse(b_re)));
    }
}
#endif

// The AVX forms' steps 1 and 2 up to the FFT's last pass, which the AVX post-rotation
// runs: returns the result of the FFT's earlier passes (split, in the plan's work space).
template <int FixedN>
const float* avx_fft_before_last_pass(MdctPlan* plan, const float* X)
{
    const int done =
        mdct_avx_pre_rotation_passes<FixedN>(X, plan->sincos, plan->fft.twiddles, plan->z);
    return cfft_backward_split_passes(&plan->fft, plan->z, done, plan->fft.factors[1] - 1);
}

// Work space of N/2 floats for the AVX post-rotation besides g, the result of
// avx_fft_before_last_pass: the one of the FFT's two buffers that g is not in (its values
// are spent), recently used and so likely still in the cache.
inline float* spent_fft_buffer(MdctPlan* plan, const float* g)
{
    return g == plan->z ? plan->fft.work : plan->z;
}

template <int FixedN>
void inverse(MdctPlan* plan, const float* X, float* x)
{
    const int n = FixedN > 0 ? FixedN : plan->n;
    if constexpr (mdct_avx_length(FixedN)) {
        if (plan->fft.use_avx) {
            const float* g = avx_fft_before_last_pass<FixedN>(plan, X);
            mdct_avx_post_rotation<FixedN>(g, plan->sincos_avx, x, spent_fft_buffer(plan, g));
            return;
        }
    }
    const float* f = inverse_fft<FixedN>(plan, X);
    const bool vector = four_wide(n);
#if OSSEL_MDCT_SSE
    auto put4 = [x](int at, __m128 a, __m128 b) { store_interleaved(x + at, a, b); };
#else
    auto put4 = [](int, float, float) {};
#endif
    auto put2 = [x](int at, float a, float b) {
        x[at] = a;
        x[at + 1] = b;
    };
#if OSSEL_MDCT_SSE
    if (n / 8 % 8 == 0) {
        rotate_and_reorder<FixedN>(plan, f, put4, put4);
        return;
    }
#endif
    post_rotation<FixedN>(plan, f);
    inverse_reorder<FixedN>(plan, vector, put4, put4, put2, put2);
}

template <int FixedN>
void inverse_overlap(MdctPlan* plan, const float* X, const float* rise, const float* fall,
                     float* overlap, float* out)
{
    const int n = FixedN > 0 ? FixedN : plan->n;
    const int n2 = n / 2;
    if constexpr (mdct_avx_length(FixedN)) {
        if (plan->fft.use_avx) {
            const float* g = avx_fft_before_last_pass<FixedN>(plan, X);
            mdct_avx_post_rotation_overlap<FixedN>(g, plan->sincos_avx, rise, fall, overlap, out,
                                                   spent_fft_buffer(plan, g));
            return;
        }
    }
    const float* f = inverse_fft<FixedN>(plan, X);
    const bool vector = four_wide(n);
    // Position p of the transform's output, x: the first half overlap-added with the rising
    // window, the second half windowed by the falling one (in output order) into both
    // out and overlap. The first half's outputs read overlap before the second half's at
    // the same overlap positions rewrite it.
#if OSSEL_MDCT_SSE
    auto rising4 = [=](int p, __m128 v) {
        _mm_storeu_ps(out + p, _mm_loadu_ps(overlap + p) + v * _mm_loadu_ps(rise + p));
    };
    auto falling4 = [=](int p, __m128 v) {
        const __m128 w = v * _mm_loadu_ps(fall + p - n2);
        _mm_storeu_ps(out + p, w);
        _mm_storeu_ps(overlap + p - n2, w);
    };
    auto first4 = [=](int at, __m128 a, __m128 b) {
        rising4(at, _mm_unpacklo_ps(a, b));
        rising4(at + 4, _mm_unpackhi_ps(a, b));
    };
    auto second4 = [=](int at, __m128 a, __m128 b) {
        falling4(at, _mm_unpacklo_ps(a, b));
        falling4(at + 4, _mm_unpackhi_ps(a, b));
    };
#else
    auto first4 = [](int, float, float) {};
    auto second4 = first4;
#endif
    auto rising1 = [=](int p, float v) { out[p] = overlap[p] + v * rise[p]; };
    auto falling1 = [=](int p, float v) {
        const float w = v * fall[p - n2];
        out[p] = w;
        overlap[p - n2] = w;
    };
    auto first2 = [=](int at, float a, float b) {
        rising1(at, a);
        rising1(at + 1, b);
    };
    auto second2 = [=](int at, float a, float b) {
        falling1(at, a);
        falling1(at + 1, b);
    };
#if OSSEL_MDCT_SSE
    if (n / 8 % 8 == 0) {
        rotate_and_reorder<FixedN>(plan, f, first4, second4);
        return;
    }
#endif
    post_rotation<FixedN>(plan, f);
    inverse_reorder<FixedN>(plan, vector, first4, second4, first2, second2);
}

}  // namespace

void mdct_inverse(MdctPlan* plan, const float* X, float* x)
{
    // The long and short windows of 1024-line frames.
    switch (plan->n) {
        case 2048:
            inverse<2048>(plan, X, x);
            break;
        case 256:
            inverse<256>(plan, X, x);
            break;
        default:
            inverse<0>(plan, X, x);
            break;
    }
}

void mdct_inverse_overlap(MdctPlan* plan, const float* X, const float* rise, const float* fall,
                          float* overlap, float* out)
{
    // The long windows of 1024-line frames and of low delay's 512-line ones.
    switch (plan->n) {
        case 2048:
            inverse_overlap<2048>(plan, X, rise, fall, overlap, out);
            break;
        case 1024:
            inverse_overlap<1024>(plan, X, rise, fall, overlap, out);
            break;
        default:
            inverse_overlap<0>(plan, X, rise, fall, overlap, out);
            break;
    }
}

void mdct_forward(MdctPlan* plan, const float* x, float* X)
{
    const int n = plan->n;
    const int n2 = n / 2;
    const int n4 = n / 4;
    const int n8 = n / 8;
    const float* sc_re = plan->sincos;
    const float* sc_im = plan->sincos + n4;
    float* z_re = plan->z;
    float* z_im = plan->z + n4;

    // Fold the N inputs into N/4 complex values and rotate each by e^(-i theta).
    for (int k = 0; k < n8; ++k) {
        const int m = 2 * k;
        const float u_re = x[n - n4 + m] + x[n - n4 - 1 - m];
        const float u_im = x[n4 + m] - x[n4 - 1 - m];
        const float r_re = sc_re[k];
        const float r_im = sc_im[k];
        z_re[k] = -(r_im * u_re + r_re * u_im);
        z_im[k] = r_re * u_re - r_im * u_im;

        const float v_re = x[n2 - 1 - m] - x[m];
        const float v_im = x[n2 + m] + x[n - 1 - m];
        const float q_re = sc_re[n8 + k];
        const float q_im = sc_im[n8 + k];
        z_re[n8 + k] = -(q_im * v_re + q_re * v_im);
        z_im[n8 + k] = q_re * v_re - q_im * v_im;
    }

    const float* f_re = cfft_forward_split(&plan->fft, plan->z);
    const float* f_im = f_re + n4;

    // Rotate back; the sign is chosen for X[k] = +2 sum_t x[t] cos(...), and the upper
    // half is the negated mirror of the lower.
    for (int k = 0; k < n4; ++k) {
        const float r_re = sc_re[k];
        const float r_im = sc_im[k];
        const float a = 2.0f * (r_re * f_im[k] + r_im * f_re[k]);
        const float b = 2.0f * (r_im * f_im[k] - r_re * f_re[k]);
        X[2 * k] = a;
        X[n2 - 1 - 2 * k] = -b;
        X[n2 + 2 * k] = b;
        X[n - 1 - 2 * k] = -a;
    }
}
