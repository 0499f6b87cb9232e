// The transforms of the QMF banks run on W slots at once: lane l of every vector belongs to
// slot l of a group, so a 32-point FFT costs the vector operations of one transform for W
// of them. The FFT has the passes and twiddles of a 32-point plan of the FFT (radix 2, 4, 4)
// and its butterflies, and every other step is the per-slot formula, so each lane gets the
// same operations in the same order as a one-slot transform: the same bits for W = 4 (SSE)
// and W = 8 (AVX).
//
// "Lane layout": value j of the group's slot l is float j * W + l of an array.
#pragma once

#include <xmmintrin.h>

#include "decoder/dsp/fft_butterflies.h"
#include "decoder/dsp/float_copy.h"
#include "decoder/sbr/sbr.h"

// Twiddle steps shared by the banks' SSE and AVX forms (see sbr_qmf.cpp for the formulas).
struct SbrQmfTwiddles {
    float analysis_pre_re[32], analysis_pre_im[32];    // e^(i pi m/32)
    float analysis_odd_re[32], analysis_odd_im[32];    // e^(i pi (2k+1)/64)
    float analysis_post_re[32], analysis_post_im[32];  // e^(-i pi (2k+1)/256) (2 times 1/2)
    float dct_pre_re[32], dct_pre_im[32];              // e^(-i pi (4k+1)/256)
    float dct_post_re[32], dct_post_im[32];            // e^(-i pi n/64) / 64
    // The 32-point FFT's twiddle blocks, pass by pass: entry m of block j of a pass with
    // l1 is e^(+2 pi i m j l1 / 32).
    float fft_re[32], fft_im[32];
};

// Synthesis of count slots (1 <= count <= 8, rows x[0 .. count-1], bands values each, the
// rest taken as zero): slot l's 128 new values of v go to v - 128 l (the state's history
// lies above v, newest first), then its 64 samples, windowed with window, to out + 64 l.
void sbr_qmf_synthesis_group_avx(const SbrQmfTwiddles& t, const float* window,
                                 const float (*x)[SBR_BANDS][2], int count, int bands, float* v,
                                 float* out);
// Analysis of count slots (1 <= count <= 8): slot l's 32 new samples (core + 32 l) go in
// front of its input x at x - 32 l, reversed (320 samples, newest first, the older ones
// already there), which is windowed with c[2n] in window; out[l] receives its 32 bands.
void sbr_qmf_analysis_group_avx(const SbrQmfTwiddles& t, const float* window, const float* core,
                                float* x, int count, SbrComplex (*out)[32]);

// Internal linkage: the AVX file's copies must never stand in for the SSE ones.
namespace sbr_lanes {
namespace {

// 4 x 4 transpose between rows (four rows of four floats at src + src_stride r) and
// columns (dst + dst_stride c).
inline void transpose4(const float* src, int src_stride, float* dst, int dst_stride)
{
    __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + src_stride);
    __m128 r2 = _mm_loadu_ps(src + 2 * src_stride), r3 = _mm_loadu_ps(src + 3 * src_stride);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(dst, r0);
    _mm_storeu_ps(dst + dst_stride, r1);
    _mm_storeu_ps(dst + 2 * dst_stride, r2);
    _mm_storeu_ps(dst + 3 * dst_stride, r3);
}

// Four lanes of SSE (also the AVX file's form where the build has no AVX).
struct Lanes4 {
    using V = __m128;
    static constexpr int W = 4;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float x) { return _mm_set1_ps(x); }
    static V reverse(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
    // Lane layout of four slots, values j < count (a multiple of 4), into one row per slot
    // (slot l at rows + stride l).
    static void lanes_to_rows(const float* lanes, int count, float* rows, int stride)
    {
        for (int j = 0; j < count; j += 4)
            sbr_lanes::transpose4(lanes + 4 * j, 4, rows + j, stride);
    }
};

// One pass of radix 2 or 4 over IDO and L1 (as the FFT's passes: in(i, j, k) =
// in[i + IDO (j + p k)] to out(i, k, m) = out[i + IDO (k + L1 m)], the length-p DFT over j
// times twiddle i of block m), with the FFT's butterflies.
template <int S, class L, int IDO, int L1>
inline void pass2_fixed(const float* in, float* out, const float* twr, const float* twi)
{
    using V = typename L::V;
    constexpr int W = L::W, N = 2 * IDO * L1;
    for (int k = 0; k < L1; ++k) {
        const int a0 = IDO * (2 * k), a1 = a0 + IDO;
        const int o0 = IDO * k, o1 = o0 + IDO * L1;
        for (int i = 0; i < IDO; ++i) {
            const V xr = L::load(in + W * (a0 + i)), xi = L::load(in + W * (N + a0 + i));
            const V yr = L::load(in + W * (a1 + i)), yi = L::load(in + W * (N + a1 + i));
            L::store(out + W * (o0 + i), xr + yr);
            L::store(out + W * (N + o0 + i), xi + yi);
            V dr = xr - yr, di = xi - yi;
            if constexpr (IDO > 1) fft_twiddle<S>(dr, di, L::set1(twr[i]), L::set1(twi[i]));
            L::store(out + W * (o1 + i), dr);
            L::store(out + W * (N + o1 + i), di);
        }
    }
}

template <int S, class L, int IDO, int L1>
inline void pass4_fixed(const float* in, float* out, const float* twr, const float* twi)
{
    using V = typename L::V;
    constexpr int W = L::W, N = 4 * IDO * L1;
    for (int k = 0; k < L1; ++k) {
        const int a = IDO * (4 * k);
        for (int i = 0; i < IDO; ++i) {
            V ar[4], ai[4], br[4], bi[4];
            for (int j = 0; j < 4; ++j) {
                ar[j] = L::load(in + W * (a + IDO * j + i));
                ai[j] = L::load(in + W * (N + a + IDO * j + i));
            }
            fft_butterfly4<S>(ar, ai, br, bi);
            for (int m = 0; m < 4; ++m) {
                if constexpr (IDO > 1) {
                    if (m > 0) {
                        fft_twiddle<S>(br[m], bi[m], L::set1(twr[(m - 1) * IDO + i]),
                                       L::set1(twi[(m - 1) * IDO + i]));
                    }
                }
                const int o = IDO * (k + L1 * m) + i;
                L::store(out + W * o, br[m]);
                L::store(out + W * (N + o), bi[m]);
            }
        }
    }
}

// The 32-point FFT with exponent sign S over W lanes: data holds 32 real parts, then 32
// imaginary parts, in lane layout; the passes (radix 2, 4, 4) alternate between data and
// other, which holds the result.
template <int S, class L>
float* fft32(const SbrQmfTwiddles& t, float* data, float* other)
{
    pass2_fixed<S, L, 16, 1>(data, other, t.fft_re, t.fft_im);
    pass4_fixed<S, L, 4, 2>(other, data, t.fft_re + 16, t.fft_im + 16);
    pass4_fixed<S, L, 1, 8>(data, other, t.fft_re + 28, t.fft_im + 28);
    return other;
}

// v of count slots of x: two 64-point DCT-IVs per slot, each through one 32-point FFT;
// slot l's 128 values go to v + stride l.
template <class L>
void synthesis_v(const SbrQmfTwiddles& t, const float (*x)[SBR_BANDS][2], int count, int bands,
                 float* v, int stride)
{
    using V = typename L::V;
    constexpr int W = L::W;
    // Re X and Im X of the group in lane layout, zero above the coded bands and in the
    // lanes past count.
    alignas(32) float xr[64 * W], xi[64 * W];
    const int pairs = (bands + 1) / 2;
    for (int g = 0; g < W; g += 4) {
        alignas(16) float zero[8] = {};
        const float* row[4];
        for (int r = 0; r < 4; ++r) row[r] = g + r < count ? &x[g + r][0][0] : nullptr;
        for (int j = 0; j < 2 * pairs; j += 2) {
            // Rows of (re j, im j, re j+1, im j+1) into columns.
            __m128 r0 = _mm_loadu_ps(row[0] ? row[0] + 2 * j : zero);
            __m128 r1 = _mm_loadu_ps(row[1] ? row[1] + 2 * j : zero);
            __m128 r2 = _mm_loadu_ps(row[2] ? row[2] + 2 * j : zero);
            __m128 r3 = _mm_loadu_ps(row[3] ? row[3] + 2 * j : zero);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(xr + W * j + g, r0);
            _mm_storeu_ps(xi + W * j + g, r1);
            _mm_storeu_ps(xr + W * (j + 1) + g, r2);
            _mm_storeu_ps(xi + W * (j + 1) + g, r3);
        }
    }
    clear_floats(xr + W * bands, W * (64 - bands));
    clear_floats(xi + W * bands, W * (64 - bands));
    // A's input (Re X[2k] + i Re X[63-2k]) and B's (Im X[63-2k] + i Im X[2k]) times the
    // pre twiddle, then their FFTs.
    alignas(32) float a[2 * 32 * W], b[2 * 32 * W], work[2 * 32 * W];
    for (int k = 0; k < 32; ++k) {
        const V pr = L::set1(t.dct_pre_re[k]), pim = L::set1(t.dct_pre_im[k]);
        const V ar = L::load(xr + W * (2 * k)), ai = L::load(xr + W * (63 - 2 * k));
        const V br = L::load(xi + W * (63 - 2 * k)), bi = L::load(xi + W * (2 * k));
        L::store(a + W * k, ar * pr - ai * pim);
        L::store(a + W * (32 + k), ar * pim + ai * pr);
        L::store(b + W * k, br * pr - bi * pim);
        L::store(b + W * (32 + k), br * pim + bi * pr);
    }
    const float* fa = fft32<-1, L>(t, a, work);
    // The result of A stays where it is while B's FFT runs in the other two buffers.
    float* b_other = fa == a ? work : a;
    const float* fb = fft32<-1, L>(t, b, b_other);
    // v[2i] = low_even[i], v[2i+1] = low_odd[31-i]; v[64+2i] = high_even[i],
    // v[65+2i] = high_odd[31-i], from A's outputs a_e, s and B's b_e, b_o.
    alignas(32) float vl[128 * W];
    for (int n = 0; n < 32; ++n) {
        const V qr = L::set1(t.dct_post_re[n]), qi = L::set1(t.dct_post_im[n]);
        const V aur = L::load(fa + W * n), aui = L::load(fa + W * (32 + n));
        const V ae = aur * qr - aui * qi;
        const V as = aur * qi + aui * qr;
        const V bur = L::load(fb + W * n), bui = L::load(fb + W * (32 + n));
        const V b_even = bur * qr - bui * qi;
        const V b_odd = bur * qi + bui * qr;
        L::store(vl + W * (2 * n), b_even - ae);
        L::store(vl + W * (127 - 2 * n), ae + b_even);
        L::store(vl + W * (63 - 2 * n), b_odd + as);
        L::store(vl + W * (64 + 2 * n), b_odd - as);
    }
    // Back to one row of 128 per slot.
    if (count == W) {
        L::lanes_to_rows(vl, 128, v, stride);
        return;
    }
    for (int g = 0; g < W && g < count; g += 4) {
        if (count - g >= 4) {
            for (int j = 0; j < 128; j += 4) {
                transpose4(vl + W * j + g, W, v + stride * g + j, stride);
            }
        } else {
            for (int l = g; l < count; ++l) {
                for (int j = 0; j < 128; ++j) v[stride * l + j] = vl[W * j + l];
            }
        }
    }
}

// One slot's output from its v (the newest 1280 values from v on):
// out[n] = sum_i v[256 i + n] c[128 i + n] + v[256 i + 192 + n] c[128 i + 64 + n], in
// that order, W outputs per step.
template <class L>
void synthesis_window(const float* v, const float* c, float* out)
{
    using V = typename L::V;
    for (int n = 0; n < 64; n += L::W) {
        V acc = L::load(v + n) * L::load(c + n) + L::load(v + 192 + n) * L::load(c + 64 + n);
        for (int i = 1; i < 5; ++i) {
            acc = acc + L::load(v + 256 * i + n) * L::load(c + 128 * i + n);
            acc = acc + L::load(v + 256 * i + 192 + n) * L::load(c + 128 * i + 64 + n);
        }
        L::store(out + n, acc);
    }
}

// count slots of the synthesis (see sbr_qmf_synthesis_group_avx).
template <class L>
void synthesis_group(const SbrQmfTwiddles& t, const float* window, const float (*x)[SBR_BANDS][2],
                     int count, int bands, float* v, float* out)
{
    synthesis_v<L>(t, x, count, bands, v, -128);
    for (int l = 0; l < count; ++l) synthesis_window<L>(v - 128 * l, window, out + 64 * l);
}

// count slots of the analysis (see sbr_qmf_analysis_group_avx).
template <class L>
void analysis_group(const SbrQmfTwiddles& t, const float* window, const float* core, float* x,
                    int count, SbrComplex (*out)[32])
{
    using V = typename L::V;
    constexpr int W = L::W;
    // The new samples, reversed, W per store (as wide as the loads that read them next).
    for (int l = 0; l < count; ++l) {
        for (int n = 0; n < 32; n += W) {
            L::store(x - 32 * l + 32 - W - n, L::reverse(L::load(core + 32 * l + n)));
        }
    }
    // u[n] = sum_j x[n + 64 j] c[2 (n + 64 j)], summed in j order, W values of n per step,
    // one row of 64 per slot.
    alignas(32) float rows[64 * W];
    for (int l = 0; l < count; ++l) {
        const float* xl = x - 32 * l;
        for (int n = 0; n < 64; n += W) {
            V u = L::load(xl + n) * L::load(window + n);
            for (int j = 1; j < 5; ++j)
                u = u + L::load(xl + n + 64 * j) * L::load(window + n + 64 * j);
            L::store(rows + 64 * l + n, u);
        }
    }
    // Into lane layout, then (u[2m] + i u[2m+1]) e^(i pi m/32).
    alignas(32) float u[64 * W], z[64 * W], work[64 * W];
    for (int g = 0; g < W; g += 4) {
        if (count - g >= 4) {
            for (int j = 0; j < 64; j += 4) transpose4(rows + 64 * g + j, 64, u + W * j + g, W);
        } else {
            for (int l = g; l < g + 4; ++l) {
                for (int j = 0; j < 64; ++j) u[W * j + l] = l < count ? rows[64 * l + j] : 0.0f;
            }
        }
    }
    for (int m = 0; m < 32; ++m) {
        const V a = L::load(u + W * (2 * m)), b = L::load(u + W * (2 * m + 1));
        const V pr = L::set1(t.analysis_pre_re[m]), pim = L::set1(t.analysis_pre_im[m]);
        L::store(z + W * m, a * pr - b * pim);
        L::store(z + W * (32 + m), a * pim + b * pr);
    }
    const float* zz = fft32<+1, L>(t, z, work);
    // E + iO from Z[k] and conj Z[31-k], then W[k] = E[k] + e^(i pi (2k+1)/64) O[k] and
    // the post twiddle, into lane layout of (re, im) pairs per band.
    alignas(32) float res[64 * W];
    for (int k = 0; k < 32; ++k) {
        const V zr = L::load(zz + W * k), zi = L::load(zz + W * (32 + k));
        const V cr = L::load(zz + W * (31 - k)), ci = -L::load(zz + W * (63 - k));
        const V er = zr + cr, ei = zi + ci;
        const V or_ = zi - ci, oi = cr - zr;
        const V tr = L::set1(t.analysis_odd_re[k]), ti = L::set1(t.analysis_odd_im[k]);
        const V wr = er + tr * or_ - ti * oi, wi = ei + tr * oi + ti * or_;
        const V pr = L::set1(t.analysis_post_re[k]), pim = L::set1(t.analysis_post_im[k]);
        L::store(res + W * (2 * k), pr * wr - pim * wi);
        L::store(res + W * (2 * k + 1), pr * wi + pim * wr);
    }
    if (count == W) {
        L::lanes_to_rows(res, 64, &out[0][0].re, 64);
        return;
    }
    for (int g = 0; g < W && g < count; g += 4) {
        if (count - g >= 4) {
            for (int j = 0; j < 64; j += 4) {
                transpose4(res + W * j + g, W, &out[g][0].re + j, 64);
            }
        } else {
            for (int l = g; l < count; ++l) {
                for (int k = 0; k < 32; ++k) {
                    out[l][k] = SbrComplex{res[W * (2 * k) + l], res[W * (2 * k + 1) + l]};
                }
            }
        }
    }
}

}  // namespace
}  // namespace sbr_lanes
