// High band generation: per low band a second-order complex linear predictor from the
// covariance of the frame's low band, and the patches that copy the low band upwards,
// whitened by the chirp factors of the inverse filtering modes.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/sbr/sbr_dsp.h"

namespace {

// Chirp factor a new inverse filtering mode asks for, given the previous one.
float new_bw(uint8_t mode, uint8_t prev)
{
    switch (mode) {
        case 0:
            return prev == 1 ? 0.6f : 0.0f;
        case 1:
            return prev == 0 ? 0.6f : 0.75f;
        case 2:
            return 0.9f;
        default:
            return 0.98f;
    }
}

struct Predictor {
    float a0_re, a0_im, a1_re, a1_im;
};

// The covariance sums of low bands lo..hi-1 over buffer slots 0..39, all bands at once, each
// summed in slot order. phi(i, j) = sum_n X(n - i + 2) X*(n - j + 2), n = 0 .. 37: r22 is
// phi(2, 2), r12 + i i12 phi(1, 2), r02 + i i02 phi(0, 2).
struct Covariance {
    double r22[32], r12[32], i12[32], r02[32], i02[32];
};

// Two bands k, k+1 of a low band row as (re k, re k+1) and (im k, im k+1) in double.
inline void load_pair(const SbrComplex* row, int k, __m128d* re, __m128d* im)
{
    const __m128 v = _mm_loadu_ps(&row[k].re);  // re k, im k, re k+1, im k+1
    const __m128 split = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0));
    *re = _mm_cvtps_pd(split);
    *im = _mm_cvtps_pd(_mm_movehl_ps(split, split));
}

// Four bands of a low band row split into real and imaginary parts.
inline void load_four(const SbrComplex* row, __m128* re, __m128* im)
{
    const __m128 a = _mm_loadu_ps(&row[0].re), b = _mm_loadu_ps(&row[2].re);
    *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// Two bands of a low band row split into real and imaginary parts (lanes 0 and 1; 2 and 3
// repeat them).
inline void load_two(const SbrComplex* row, __m128* re, __m128* im)
{
    const __m128 a = _mm_loadu_ps(&row[0].re);
    *re = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 3, 1));
}

// The high band of Width (4 or 2) bands from low band src on into band k of buffer slots
// first .. last-1: x0 + a0 x1 + a1 x2 with the rows one and two slots before.
template <int Width>
void filter_bands(const SbrChannel* c, SbrScratch* s, int src, int k, int first, int last,
                  const float* a0r, const float* a0i, const float* a1r, const float* a1i)
{
    constexpr bool four = Width == 4;
    auto coefficient = [](const float* a) {
        return four ? _mm_loadu_ps(a) : _mm_setr_ps(a[0], a[1], a[0], a[1]);
    };
    auto load = [](const SbrComplex* row, __m128* re, __m128* im) {
        if constexpr (four) {
            load_four(row, re, im);
        } else {
            load_two(row, re, im);
        }
    };
    const __m128 c0r = coefficient(a0r), c0i = coefficient(a0i);
    const __m128 c1r = coefficient(a1r), c1i = coefficient(a1i);
    __m128 x2r, x2i, x1r, x1i;
    load(c->x_low[first - 2] + src, &x2r, &x2i);
    load(c->x_low[first - 1] + src, &x1r, &x1i);
    for (int i = first; i < last; ++i) {
        __m128 x0r, x0i;
        load(c->x_low[i] + src, &x0r, &x0i);
        __m128 re = _mm_add_ps(x0r, _mm_mul_ps(c0r, x1r));
        re = _mm_sub_ps(re, _mm_mul_ps(c0i, x1i));
        re = _mm_add_ps(re, _mm_mul_ps(c1r, x2r));
        re = _mm_sub_ps(re, _mm_mul_ps(c1i, x2i));
        __m128 im = _mm_add_ps(x0i, _mm_mul_ps(c0r, x1i));
        im = _mm_add_ps(im, _mm_mul_ps(c0i, x1r));
        im = _mm_add_ps(im, _mm_mul_ps(c1r, x2i));
        im = _mm_add_ps(im, _mm_mul_ps(c1i, x2r));
        float* out = &s->x_high[i][k].re;
        _mm_storeu_ps(out, _mm_unpacklo_ps(re, im));
        if (four) _mm_storeu_ps(out + 4, _mm_unpackhi_ps(re, im));
        x2r = x1r;
        x2i = x1i;
        x1r = x0r;
        x1i = x0i;
    }
}

void covariance(const SbrChannel* c, int lo, int hi, bool use_avx, Covariance* cv)
{
    constexpr int N = SBR_SLOTS + 6;
    int k = lo;
    if (use_avx)
        k = sbr_covariance_avx(c->x_low, lo, hi, cv->r22, cv->r12, cv->i12, cv->r02, cv->i02);
    // Two bands at a time, the sums in registers along the slots; the three rows move on
    // by one slot per step.
    for (; k + 2 <= hi; k += 2) {
        __m128d r22 = _mm_setzero_pd(), r12 = r22, i12 = r22, r02 = r22, i02 = r22;
        __m128d x2r, x2i, x1r, x1i, x0r, x0i;
        load_pair(c->x_low[0], k, &x2r, &x2i);
        load_pair(c->x_low[1], k, &x1r, &x1i);
        for (int n = 0; n < N; ++n) {
            load_pair(c->x_low[n + 2], k, &x0r, &x0i);
            r02 = _mm_add_pd(r02, _mm_add_pd(_mm_mul_pd(x0r, x2r), _mm_mul_pd(x0i, x2i)));
            i02 = _mm_add_pd(i02, _mm_sub_pd(_mm_mul_pd(x0i, x2r), _mm_mul_pd(x0r, x2i)));
            r12 = _mm_add_pd(r12, _mm_add_pd(_mm_mul_pd(x1r, x2r), _mm_mul_pd(x1i, x2i)));
            i12 = _mm_add_pd(i12, _mm_sub_pd(_mm_mul_pd(x1i, x2r), _mm_mul_pd(x1r, x2i)));
            r22 = _mm_add_pd(r22, _mm_add_pd(_mm_mul_pd(x2r, x2r), _mm_mul_pd(x2i, x2i)));
            x2r = x1r;
            x2i = x1i;
            x1r = x0r;
            x1i = x0i;
        }
        _mm_storeu_pd(cv->r22 + k, r22);
        _mm_storeu_pd(cv->r12 + k, r12);
        _mm_storeu_pd(cv->i12 + k, i12);
        _mm_storeu_pd(cv->r02 + k, r02);
        _mm_storeu_pd(cv->i02 + k, i02);
    }
    for (; k < hi; ++k) {
        double r22 = 0, r12 = 0, i12 = 0, r02 = 0, i02 = 0;
        for (int n = 0; n < N; ++n) {
            const SbrComplex x0 = c->x_low[n + 2][k], x1 = c->x_low[n + 1][k];
            const SbrComplex x2 = c->x_low[n][k];
            r02 += double(x0.re) * x2.re + double(x0.im) * x2.im;
            i02 += double(x0.im) * x2.re - double(x0.re) * x2.im;
            r12 += double(x1.re) * x2.re + double(x1.im) * x2.im;
            i12 += double(x1.im) * x2.re - double(x1.re) * x2.im;
            r22 += double(x2.re) * x2.re + double(x2.im) * x2.im;
        }
        cv->r22[k] = r22;
        cv->r12[k] = r12;
        cv->i12[k] = i12;
        cv->r02[k] = r02;
        cv->i02[k] = i02;
    }
}

// The predictor of low band k from its covariance sums. phi(1, 1), phi(0, 1) are phi(2, 2),
// phi(1, 2) moved on by one slot.
Predictor predictor(const SbrChannel* c, const Covariance& cv, int k)
{
    constexpr int N = SBR_SLOTS + 6;
    const double r22 = cv.r22[k], r12 = cv.r12[k], i12 = cv.i12[k], r02 = cv.r02[k],
                 i02 = cv.i02[k];
    const SbrComplex first = c->x_low[0][k], second = c->x_low[1][k];
    const SbrComplex last = c->x_low[N][k], after = c->x_low[N + 1][k];
    const double r11 = r22 - (double(first.re) * first.re + double(first.im) * first.im) +
                       (double(last.re) * last.re + double(last.im) * last.im);
    const double r01 = r12 - (double(second.re) * first.re + double(second.im) * first.im) +
                       (double(after.re) * last.re + double(after.im) * last.im);
    const double i01 = i12 - (double(second.im) * first.re - double(second.re) * first.im) +
                       (double(after.im) * last.re - double(after.re) * last.im);
    Predictor p{};
    double a1r = 0, a1i = 0;
    const double det = r22 * r11 - (r12 * r12 + i12 * i12) / (1.0 + 1e-6);
    if (det != 0) {
        // alpha1 = (phi01 phi12 - phi02 phi11) / det
        a1r = ((r01 * r12 - i01 * i12) - r02 * r11) / det;
        a1i = ((i01 * r12 + r01 * i12) - i02 * r11) / det;
    }
    double a0r = 0, a0i = 0;
    if (r11 != 0) {
        // alpha0 = -(phi01 + alpha1 conj(phi12)) / phi11
        a0r = -(r01 + a1r * r12 + a1i * i12) / r11;
        a0i = -(i01 + a1i * r12 - a1r * i12) / r11;
    }
    if (a0r * a0r + a0i * a0i >= 16.0 || a1r * a1r + a1i * a1i >= 16.0) {
        a0r = a0i = a1r = a1i = 0;
    }
    p.a0_re = float(a0r);
    p.a0_im = float(a0i);
    p.a1_re = float(a1r);
    p.a1_im = float(a1i);
    return p;
}

}  // namespace

void sbr_hf_generate(SbrChannel* c, SbrScratch* s, const SbrFrequencyTables& t,
                     const SbrChannelData& d, bool reset)
{
    float bw[SBR_MAX_NOISE_BANDS];
    for (int i = 0; i < t.n_q; ++i) {
        const uint8_t prev_mode = reset ? 0 : c->invf_mode_prev[i];
        const float prev_bw = reset ? 0.0f : c->bw_prev[i];
        const float target = new_bw(d.invf_mode[i], prev_mode);
        float b = target < prev_bw ? 0.75f * target + 0.25f * prev_bw
                                   : 0.90625f * target + 0.09375f * prev_bw;
        if (b < 0.015625f) b = 0;
        bw[i] = b;
        c->bw_prev[i] = b;
        c->invf_mode_prev[i] = d.invf_mode[i];
    }
    Predictor pred[32];
    bool have[32] = {};
    int src_lo = 32, src_hi = 0;
    for (int p = 0; p < t.num_patches; ++p) {
        if (t.patch_num_subbands[p] == 0) continue;
        src_lo = std::min(src_lo, int(t.patch_start_subband[p]));
        src_hi = std::max(src_hi, int(t.patch_start_subband[p] + t.patch_num_subbands[p]));
    }
    Covariance cv;
    src_hi = std::min(src_hi, 32);
    if (src_lo < src_hi) covariance(c, src_lo, src_hi, s->use_avx, &cv);
    const int first = SBR_RATE * d.t_env[0] + SBR_HF_ADJ;
    const int last = SBR_RATE * d.t_env[d.num_env] + SBR_HF_ADJ;
    // Per patch, the coefficients of each of its bands, then the filter along the bands of
    // one slot at a time (rows of contiguous bands).
    int k = t.kx;
    for (int p = 0; p < t.num_patches; ++p) {
        const int count = t.patch_num_subbands[p];
        const int src0 = t.patch_start_subband[p];
        float a0r[32], a0i[32], a1r[32], a1i[32];
        for (int x = 0; x < count; ++x) {
            const int src = src0 + x;
            if (!have[src]) {
                pred[src] = predictor(c, cv, src);
                have[src] = true;
            }
            int g = 0;
            while (g + 1 < t.n_q && k + x >= t.f_noise[g + 1]) ++g;
            const float b = bw[g];
            const Predictor& a = pred[src];
            a0r[x] = b * a.a0_re;
            a0i[x] = b * a.a0_im;
            a1r[x] = b * b * a.a1_re;
            a1i[x] = b * b * a.a1_im;
        }
        // Four bands at a time along the slots, then two, the two rows before in registers.
        int x_end = 0;
        if (first < last) {
            for (; x_end + 4 <= count; x_end += 4) {
                filter_bands<4>(c, s, src0 + x_end, k + x_end, first, last, a0r + x_end,
                                a0i + x_end, a1r + x_end, a1i + x_end);
            }
            if (x_end + 2 <= count) {
                filter_bands<2>(c, s, src0 + x_end, k + x_end, first, last, a0r + x_end,
                                a0i + x_end, a1r + x_end, a1i + x_end);
                x_end += 2;
            }
        }
        for (int i = first; i < last; ++i) {
            const SbrComplex* row0 = c->x_low[i] + src0;
            const SbrComplex* row1 = c->x_low[i - 1] + src0;
            const SbrComplex* row2 = c->x_low[i - 2] + src0;
            SbrComplex* out = s->x_high[i] + k;
            for (int x = x_end; x < count; ++x) {
                const SbrComplex x0 = row0[x], x1 = row1[x], x2 = row2[x];
                out[x].re =
                    x0.re + a0r[x] * x1.re - a0i[x] * x1.im + a1r[x] * x2.re - a1i[x] * x2.im;
                out[x].im =
                    x0.im + a0r[x] * x1.im + a0i[x] * x1.re + a1r[x] * x2.im + a1i[x] * x2.re;
            }
        }
        k += count;
    }
}
