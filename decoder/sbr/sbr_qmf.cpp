// The SBR QMF banks: 32-band complex analysis of the core signal and 64-band synthesis at
// twice its rate. Both modulations are a DFT between two twiddle steps:
//   analysis   X[k] = 2 e^(-i pi (2k+1)/256) sum_n (u[n] e^(i pi n/64)) e^(2 pi i k n/64)
//   synthesis  v[n] = -(1/64) Re(e^(i pi (2n+1)/256) sum_k (X[k] e^(i pi k/128)) e^(2 pi i k
//   n/128))
// (the latter from exp(i pi (k+1/2)(2n-255)/128) = -exp(i pi (2k+1)(2n+1)/256)).
#include <cmath>
#include <cstring>

#include "decoder/sbr/sbr_dsp.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

struct QmfTables {
    float analysis_pre_re[64], analysis_pre_im[64];        // e^(i pi n/64)
    float analysis_post_re[32], analysis_post_im[32];      // 2 e^(-i pi (2k+1)/256)
    float synthesis_pre_re[64], synthesis_pre_im[64];      // e^(i pi k/128)
    float synthesis_post_re[128], synthesis_post_im[128];  // -(1/64) e^(i pi (2n+1)/256)
    float window_2n[320];                                  // analysis window c[2n]
};

QmfTables make_tables()
{
    QmfTables t{};
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < 64; ++n) {
        t.analysis_pre_re[n] = float(std::cos(pi * n / 64));
        t.analysis_pre_im[n] = float(std::sin(pi * n / 64));
        t.synthesis_pre_re[n] = float(std::cos(pi * n / 128));
        t.synthesis_pre_im[n] = float(std::sin(pi * n / 128));
    }
    for (int k = 0; k < 32; ++k) {
        t.analysis_post_re[k] = float(2 * std::cos(pi * (2 * k + 1) / 256));
        t.analysis_post_im[k] = float(-2 * std::sin(pi * (2 * k + 1) / 256));
    }
    for (int n = 0; n < 128; ++n) {
        t.synthesis_post_re[n] = float(-std::cos(pi * (2 * n + 1) / 256) / 64);
        t.synthesis_post_im[n] = float(-std::sin(pi * (2 * n + 1) / 256) / 64);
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
    return cfft_init(&s->fft64, 64) && cfft_init(&s->fft128, 128);
}

void sbr_scratch_free(SbrScratch* s)
{
    cfft_free(&s->fft64);
    cfft_free(&s->fft128);
}

void sbr_qmf_analysis(SbrChannel* channel, SbrScratch* s, const float* core)
{
    const QmfTables& t = tables();
    float* re = s->fft_data;
    float* im = s->fft_data + 64;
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
        for (int n = 0; n < 64; ++n) {
            float u = 0;
            for (int j = 0; j < 5; ++j) u += x[n + 64 * j] * t.window_2n[n + 64 * j];
            re[n] = u * t.analysis_pre_re[n];
            im[n] = u * t.analysis_pre_im[n];
        }
        const float* w = cfft_backward_split(&s->fft64, s->fft_data);
        SbrComplex* out = channel->x_low[SBR_HF_GEN + l];
        for (int k = 0; k < 32; ++k) {
            const float wr = w[k], wi = w[64 + k];
            const float cr = t.analysis_post_re[k], ci = t.analysis_post_im[k];
            out[k] = SbrComplex{cr * wr - ci * wi, cr * wi + ci * wr};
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
    float* re = s->fft_data;
    float* im = s->fft_data + 128;
    for (int k = 0; k < bands; ++k) {
        const float cr = t.synthesis_pre_re[k], ci = t.synthesis_pre_im[k];
        re[k] = xr[k] * cr - xi[k] * ci;
        im[k] = xr[k] * ci + xi[k] * cr;
    }
    for (int k = bands; k < 128; ++k) re[k] = im[k] = 0;
    const float* z = cfft_backward_split(&s->fft128, s->fft_data);
    for (int n = 0; n < 128; ++n) {
        v[n] = t.synthesis_post_re[n] * z[n] - t.synthesis_post_im[n] * z[128 + n];
    }
    const float* c = sbr_qmf_window;
    for (int n = 0; n < 64; ++n) {
        float sum = 0;
        for (int i = 0; i < 5; ++i) {
            sum += v[256 * i + n] * c[128 * i + n];
            sum += v[256 * i + 192 + n] * c[128 * i + 64 + n];
        }
        out[n] = sum;
    }
}
