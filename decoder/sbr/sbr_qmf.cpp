// The SBR QMF banks: 32-band complex analysis of the core signal and 64-band synthesis at
// twice its rate, each through 32-point FFTs between twiddle steps.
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
//
// The transforms of a frame's slots run several slots at once (sbr_qmf_lanes.h); the
// windows and the histories run slot by slot.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/dsp/fft_avx.h"
#include "decoder/sbr/sbr_dsp.h"
#include "decoder/sbr/sbr_qmf_lanes.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

struct QmfTables {
    SbrQmfTwiddles steps;
    float window_2n[320];  // analysis window c[2n]
};

QmfTables make_tables()
{
    QmfTables t{};
    SbrQmfTwiddles& q = t.steps;
    const double pi = 3.14159265358979323846;
    for (int m = 0; m < 32; ++m) {
        q.analysis_pre_re[m] = float(std::cos(pi * m / 32));
        q.analysis_pre_im[m] = float(std::sin(pi * m / 32));
        q.analysis_odd_re[m] = float(std::cos(pi * (2 * m + 1) / 64));
        q.analysis_odd_im[m] = float(std::sin(pi * (2 * m + 1) / 64));
    }
    for (int k = 0; k < 32; ++k) {
        q.analysis_post_re[k] = float(std::cos(pi * (2 * k + 1) / 256));
        q.analysis_post_im[k] = float(-std::sin(pi * (2 * k + 1) / 256));
        q.dct_pre_re[k] = float(std::cos(pi * (4 * k + 1) / 256));
        q.dct_pre_im[k] = float(-std::sin(pi * (4 * k + 1) / 256));
        q.dct_post_re[k] = float(std::cos(pi * k / 64) / 64);
        q.dct_post_im[k] = float(-std::sin(pi * k / 64) / 64);
    }
    for (int n = 0; n < 320; ++n) t.window_2n[n] = sbr_qmf_window[2 * n];
    // The FFT's blocks for its passes of radix 2, 4, 4, in double and rounded once (the
    // last entry is unused).
    int at = 0, l1 = 1;
    for (const int p : {2, 4, 4}) {
        const int ido = 32 / (l1 * p);
        for (int j = 1; j < p; ++j) {
            for (int m = 0; m < ido; ++m, ++at) {
                const int step = (m * j * l1) % 32;
                q.fft_re[at] = float(std::cos(2 * pi * step / 32));
                q.fft_im[at] = float(std::sin(2 * pi * step / 32));
            }
        }
        l1 *= p;
    }
    q.fft_re[31] = 1.0f;
    q.fft_im[31] = 0.0f;
    return t;
}

const QmfTables& tables()
{
    static const QmfTables t = make_tables();
    return t;
}

// Slots per group of the transforms: eight where the AVX forms run.
int group_slots(const SbrScratch* s)
{
    return s->use_avx ? 8 : 4;
}

}  // namespace

bool sbr_scratch_init(SbrScratch* s)
{
    s->use_avx = fft_avx_supported();
    return true;
}

void sbr_scratch_free(SbrScratch*) {}

void sbr_qmf_analysis(SbrChannel* channel, SbrScratch* s, const float* core)
{
    const QmfTables& t = tables();
    const int group = group_slots(s);
    for (int g = 0; g < SBR_SLOTS; g += group) {
        const int count = std::min(group, SBR_SLOTS - g);
        // Newest sample first: the history moves down by 32 per slot (at the bottom of the
        // buffer, its newest 288 go back to the top first, before the group's slots, which
        // then all fit below) and each slot's samples go in front, reversed (by the group).
        if (channel->analysis_offset < 32 * count) {
            constexpr int top = 32 * SBR_QMF_SLIDE_SLOTS;
            std::memcpy(channel->analysis + top + 32, channel->analysis + channel->analysis_offset,
                        288 * sizeof(float));
            channel->analysis_offset = uint16_t(top + 32);
        }
        float* x = channel->analysis + channel->analysis_offset - 32;
        channel->analysis_offset = uint16_t(channel->analysis_offset - 32 * count);
        SbrComplex(*out)[32] = channel->x_low + SBR_HF_GEN + g;
        if (group == 8) {
            sbr_qmf_analysis_group_avx(t.steps, t.window_2n, core + 32 * g, x, count, out);
        } else {
            sbr_lanes::analysis_group<sbr_lanes::Lanes4>(t.steps, t.window_2n, core + 32 * g, x,
                                                         count, out);
        }
    }
}

void sbr_qmf_synthesis(SbrChannel* channel, const SbrScratch* s, const float (*x)[SBR_BANDS][2],
                       int slots, int bands, float* out)
{
    const QmfTables& t = tables();
    const int group = group_slots(s);
    for (int g = 0; g < slots; g += group) {
        const int count = std::min(group, slots - g);
        // v moves down by 128 per slot (at the bottom of the buffer, its newest 1152 go back
        // to the top first, before the group's slots, which then all fit below).
        if (channel->synthesis_offset < 128 * count) {
            constexpr int top = 128 * SBR_QMF_SLIDE_SLOTS;
            std::memcpy(channel->synthesis + top + 128,
                        channel->synthesis + channel->synthesis_offset, 1152 * sizeof(float));
            channel->synthesis_offset = uint16_t(top + 128);
        }
        float* v = channel->synthesis + channel->synthesis_offset - 128;
        channel->synthesis_offset = uint16_t(channel->synthesis_offset - 128 * count);
        if (group == 8) {
            sbr_qmf_synthesis_group_avx(t.steps, sbr_qmf_window, x + g, count, bands, v,
                                        out + SBR_BANDS * g);
        } else {
            sbr_lanes::synthesis_group<sbr_lanes::Lanes4>(t.steps, sbr_qmf_window, x + g, count,
                                                          bands, v, out + SBR_BANDS * g);
        }
    }
}
