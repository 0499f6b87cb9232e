// The SBR QMF banks: 32-band complex analysis of the core signal and 64-band synthesis at
// twice its rate, each through FFT plans between twiddle steps.
//
// Analysis: X[k] = 2 e^(-i pi (2k+1)/256) W[k], W[k] = sum_n (u[n] e^(i pi n/64))
// e^(2 pi i k n/64), k < 32. With u real, the even and odd halves come out of one 32-point
// FFT: Z = FFT((u[2m] + i u[2m+1]) e^(i pi m/32)) holds E + iO, whose parts satisfy
// E[31-k] = conj(E[k]) (likewise O), so E = (Z[k] + conj Z[31-k]) / 2,
// O = (Z[k] - conj Z[31-k]) / 2i, and W[k] = E[k] + e^(i pi (2k+1)/64) O[k].
//
// Synthesis: exp(i pi (k+1/2)(2n-255)/128) = -exp(i pi (2k+1)(2n+1)/256), so with
// A = DCT-IV(Re X) and B[n] = sum_k Im X[k] sin(pi (2k+1)(2n+1)/256), which is
// (-1)^n DCT-IV(Im X reversed)[n]: v[n] = (B[n] - A[n]) / 64 and
// v[127-n] = (A[n] + B[n]) / 64 for n < 64. A 64-point DCT-IV is one 32-point FFT:
// c[k] = (x[2k] + i x[63-2k]) e^(-i pi (4k+1)/256), u = FFT(c) e^(-i pi n/64),
// y[2n] = Re u[n], y[63-2n] = -Im u[n].
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "decoder/sbr/sbr_dsp.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

struct QmfTables {
    float analysis_pre_re[32], analysis_pre_im[32];    // e^(i pi m/32)
    float analysis_odd_re[32], analysis_odd_im[32];    // e^(i pi (2k+1)/64)
    float analysis_post_re[32], analysis_post_im[32];  // e^(-i pi (2k+1)/256) (2 times 1/2)
    float dct_pre_re[32], dct_pre_im[32];              // e^(-i pi (4k+1)/256)
    float dct_post_re[32], dct_post_im[32];            // e^(-i pi n/64) / 64
    float window_2n[320];                              // analysis window c[2n]
};

QmfTables make_tables()
{
    QmfTables t{};
    const double pi = 3.14159265358979323846;
    for (int m = 0; m < 32; ++m) {
        t.analysis_pre_re[m] = float(std::cos(pi * m / 32));
        t.analysis_pre_im[m] = float(std::sin(pi * m / 32));
        t.analysis_odd_re[m] = float(std::cos(pi * (2 * m + 1) / 64));
        t.analysis_odd_im[m] = float(std::sin(pi * (2 * m + 1) / 64));
    }
    for (int k = 0; k < 32; ++k) {
        t.analysis_post_re[k] = float(std::cos(pi * (2 * k + 1) / 256));
        t.analysis_post_im[k] = float(-std::sin(pi * (2 * k + 1) / 256));
        t.dct_pre_re[k] = float(std::cos(pi * (4 * k + 1) / 256));
        t.dct_pre_im[k] = float(-std::sin(pi * (4 * k + 1) / 256));
        t.dct_post_re[k] = float(std::cos(pi * k / 64) / 64);
        t.dct_post_im[k] = float(-std::sin(pi * k / 64) / 64);
    }
    for (int n = 0; n < 320; ++n) t.window_2n[n] = sbr_qmf_window[2 * n];
    return t;
}

const QmfTables& tables()
{
    static const QmfTables t = make_tables();
    return t;
}

}  // namespace

bool sbr_scratch_init(SbrScratch* s)
{
    return cfft_init(&s->fft32, 32);
}

void sbr_scratch_free(SbrScratch* s)
{
    cfft_free(&s->fft32);
}

void sbr_qmf_analysis(SbrChannel* channel, SbrScratch* s, const float* core)
{
    const QmfTables& t = tables();
    float* re = s->fft_data;
    float* im = s->fft_data + 32;
    for (int l = 0; l < SBR_SLOTS; ++l) {
        // Newest sample first: the history moves down by 32 (at the bottom of the buffer,
        // its newest 288 go back to the top) and the new samples go in front.
        if (channel->analysis_offset < 32) {
            constexpr int top = 32 * SBR_QMF_SLIDE_SLOTS;
            std::memcpy(channel->analysis + top + 32, channel->analysis + channel->analysis_offset,
                        288 * sizeof(float));
            channel->analysis_offset = uint16_t(top + 32);
        }
        channel->analysis_offset = uint16_t(channel->analysis_offset - 32);
        float* x = channel->analysis + channel->analysis_offset;
        for (int n = 0; n < 32; ++n) x[31 - n] = core[32 * l + n];
        // u[n] = sum_j x[n + 64 j] c[2 (n + 64 j)], summed in j order, along n.
        float u[64];
        for (int n = 0; n < 64; ++n) u[n] = x[n] * t.window_2n[n];
        for (int j = 1; j < 5; ++j) {
            for (int n = 0; n < 64; ++n) u[n] += x[n + 64 * j] * t.window_2n[n + 64 * j];
        }
        for (int m = 0; m < 32; ++m) {
            const float a = u[2 * m], b = u[2 * m + 1];
            const float pr = t.analysis_pre_re[m], pim = t.analysis_pre_im[m];
            re[m] = a * pr - b * pim;
            im[m] = a * pim + b * pr;
        }
        const float* z = cfft_backward_split(&s->fft32, s->fft_data);
        SbrComplex* out = channel->x_low[SBR_HF_GEN + l];
        for (int k = 0; k < 32; ++k) {
            const float zr = z[k], zi = z[32 + k];
            const float cr = z[31 - k], ci = -z[63 - k];  // conj Z[31-k]
            // 2E and 2O (the halves are in the post twiddle).
            const float er = zr + cr, ei = zi + ci;
            const float or_ = zi - ci, oi = cr - zr;
            const float tr = t.analysis_odd_re[k], ti = t.analysis_odd_im[k];
            const float wr = er + tr * or_ - ti * oi, wi = ei + tr * oi + ti * or_;
            const float pr = t.analysis_post_re[k], pim = t.analysis_post_im[k];
            out[k] = SbrComplex{pr * wr - pim * wi, pr * wi + pim * wr};
        }
    }
}

void sbr_qmf_synthesis_slot(SbrChannel* channel, SbrScratch* s, const float* xr, const float* xi,
                            int bands, float* out)
{
    const QmfTables& t = tables();
    // v moves down by 128 the same way.
    if (channel->synthesis_offset < 128) {
        constexpr int top = 128 * SBR_QMF_SLIDE_SLOTS;
        std::memcpy(channel->synthesis + top + 128, channel->synthesis + channel->synthesis_offset,
                    1152 * sizeof(float));
        channel->synthesis_offset = uint16_t(top + 128);
    }
    channel->synthesis_offset = uint16_t(channel->synthesis_offset - 128);
    float* v = channel->synthesis + channel->synthesis_offset;
    // Re X and Im X, zero above the coded bands. Im X enters reversed: its reversed sequence
    // at 2k is Im X[63-2k] and at 63-2k is Im X[2k].
    alignas(16) float a_in[64], b_in[64];
    std::memcpy(a_in, xr, sizeof(float) * size_t(bands));
    std::memset(a_in + bands, 0, sizeof(float) * size_t(64 - bands));
    std::memcpy(b_in, xi, sizeof(float) * size_t(bands));
    std::memset(b_in + bands, 0, sizeof(float) * size_t(64 - bands));
    float* a = s->fft_data;  // 32 real parts, then 32 imaginary parts
    float* b = s->fft_data2;
    for (int k = 0; k < 32; k += 4) {
        // Evens from 2k upwards, odds from 63-2k downwards, four at a time.
        const __m128 pr = _mm_loadu_ps(t.dct_pre_re + k), pim = _mm_loadu_ps(t.dct_pre_im + k);
        const __m128 up_a0 = _mm_load_ps(a_in + 2 * k), up_a1 = _mm_load_ps(a_in + 2 * k + 4);
        const __m128 dn_a0 = _mm_load_ps(a_in + 56 - 2 * k), dn_a1 = _mm_load_ps(a_in + 60 - 2 * k);
        const __m128 up_b0 = _mm_load_ps(b_in + 2 * k), up_b1 = _mm_load_ps(b_in + 2 * k + 4);
        const __m128 dn_b0 = _mm_load_ps(b_in + 56 - 2 * k), dn_b1 = _mm_load_ps(b_in + 60 - 2 * k);
        const __m128 ar = _mm_shuffle_ps(up_a0, up_a1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 ai = _mm_shuffle_ps(dn_a1, dn_a0, _MM_SHUFFLE(1, 3, 1, 3));
        const __m128 br = _mm_shuffle_ps(dn_b1, dn_b0, _MM_SHUFFLE(1, 3, 1, 3));
        const __m128 bi = _mm_shuffle_ps(up_b0, up_b1, _MM_SHUFFLE(2, 0, 2, 0));
        _mm_storeu_ps(a + k, _mm_sub_ps(_mm_mul_ps(ar, pr), _mm_mul_ps(ai, pim)));
        _mm_storeu_ps(a + 32 + k, _mm_add_ps(_mm_mul_ps(ar, pim), _mm_mul_ps(ai, pr)));
        _mm_storeu_ps(b + k, _mm_sub_ps(_mm_mul_ps(br, pr), _mm_mul_ps(bi, pim)));
        _mm_storeu_ps(b + 32 + k, _mm_add_ps(_mm_mul_ps(br, pim), _mm_mul_ps(bi, pr)));
    }
    // With A's even outputs a_e = Re(u_a q), its odd ones a_o = -Im(u_a q) = -s, and B's
    // b_e, b_o likewise (B's odd ones are +Im): v[2n] = b_e - a_e, v[127-2n] = a_e + b_e,
    // v[63-2n] = b_o + s, v[64+2n] = b_o - s, n < 32.
    alignas(16) float low_even[32], low_odd[32], high_even[32], high_odd[32];
    const float* fa = cfft_forward_split(&s->fft32, a);
    alignas(16) float a_even[32], a_s[32];
    for (int n = 0; n < 32; n += 4) {
        const __m128 qr = _mm_loadu_ps(t.dct_post_re + n), qi = _mm_loadu_ps(t.dct_post_im + n);
        const __m128 ur = _mm_loadu_ps(fa + n), ui = _mm_loadu_ps(fa + 32 + n);
        _mm_store_ps(a_even + n, _mm_sub_ps(_mm_mul_ps(ur, qr), _mm_mul_ps(ui, qi)));
        _mm_store_ps(a_s + n, _mm_add_ps(_mm_mul_ps(ur, qi), _mm_mul_ps(ui, qr)));
    }
    const float* fb = cfft_forward_split(&s->fft32, b);
    for (int n = 0; n < 32; n += 4) {
        const __m128 qr = _mm_loadu_ps(t.dct_post_re + n), qi = _mm_loadu_ps(t.dct_post_im + n);
        const __m128 ur = _mm_loadu_ps(fb + n), ui = _mm_loadu_ps(fb + 32 + n);
        const __m128 b_even = _mm_sub_ps(_mm_mul_ps(ur, qr), _mm_mul_ps(ui, qi));
        const __m128 b_odd = _mm_add_ps(_mm_mul_ps(ur, qi), _mm_mul_ps(ui, qr));
        const __m128 ae = _mm_load_ps(a_even + n), as = _mm_load_ps(a_s + n);
        _mm_store_ps(low_even + n, _mm_sub_ps(b_even, ae));
        _mm_store_ps(high_odd + n, _mm_add_ps(ae, b_even));
        _mm_store_ps(low_odd + n, _mm_add_ps(b_odd, as));
        _mm_store_ps(high_even + n, _mm_sub_ps(b_odd, as));
    }
    // v[2i] = low_even[i], v[2i+1] = low_odd[31-i]; v[64+2i] = high_even[i],
    // v[65+2i] = high_odd[31-i].
    for (int i = 0; i < 32; i += 4) {
        const __m128 le = _mm_load_ps(low_even + i), he = _mm_load_ps(high_even + i);
        const __m128 lo = _mm_shuffle_ps(_mm_load_ps(low_odd + 28 - i),
                                         _mm_load_ps(low_odd + 28 - i), _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 ho = _mm_shuffle_ps(_mm_load_ps(high_odd + 28 - i),
                                         _mm_load_ps(high_odd + 28 - i), _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_ps(v + 2 * i, _mm_unpacklo_ps(le, lo));
        _mm_storeu_ps(v + 2 * i + 4, _mm_unpackhi_ps(le, lo));
        _mm_storeu_ps(v + 64 + 2 * i, _mm_unpacklo_ps(he, ho));
        _mm_storeu_ps(v + 68 + 2 * i, _mm_unpackhi_ps(he, ho));
    }
    const float* c = sbr_qmf_window;
    // out[n] = sum_i v[256 i + n] c[128 i + n] + v[256 i + 192 + n] c[128 i + 64 + n], in
    // that order, along n.
    // Each group of four outputs is summed in registers and stored once.
    for (int n = 0; n < 64; n += 4) {
        __m128 acc = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(v + n), _mm_loadu_ps(c + n)),
                                _mm_mul_ps(_mm_loadu_ps(v + 192 + n), _mm_loadu_ps(c + 64 + n)));
        for (int i = 1; i < 5; ++i) {
            acc = _mm_add_ps(
                acc, _mm_mul_ps(_mm_loadu_ps(v + 256 * i + n), _mm_loadu_ps(c + 128 * i + n)));
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(v + 256 * i + 192 + n),
                                             _mm_loadu_ps(c + 128 * i + 64 + n)));
        }
        _mm_storeu_ps(out + n, acc);
    }
}
