// The SBR QMF banks: 32-band complex analysis of the core signal and 64-band synthesis
// at twice its rate, as matrix products with precomputed modulation tables.
#include <cmath>
#include <cstring>

#include "decoder/sbr/sbr_dsp.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

struct QmfTables {
    // Analysis: X[k] = sum_n u[n] 2 exp(i pi (k + 1/2)(2n - 1/2) / 64), k < 32, n < 64,
    // stored by n and then k (the loops run along k, in vector steps).
    float analysis_re[64][32];
    float analysis_im[64][32];
    // Synthesis: v[n] = sum_k Re(X[k] exp(i pi (k + 1/2)(2n - 255) / 128)) / 64,
    // stored as (cos, -sin) / 64 by band k < 64 and then output n < 128.
    float synthesis_re[64][128];
    float synthesis_im[64][128];
    // Analysis window c[2n], n < 320.
    float window_2n[320];
};

QmfTables make_tables()
{
    QmfTables t{};
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 32; ++k) {
        for (int n = 0; n < 64; ++n) {
            const double a = pi * (k + 0.5) * (2 * n - 0.5) / 64;
            t.analysis_re[n][k] = float(2 * std::cos(a));
            t.analysis_im[n][k] = float(2 * std::sin(a));
        }
    }
    for (int n = 0; n < 128; ++n) {
        for (int k = 0; k < 64; ++k) {
            const double a = pi * (k + 0.5) * (2 * n - 255) / 128;
            t.synthesis_re[k][n] = float(std::cos(a) / 64);
            t.synthesis_im[k][n] = float(-std::sin(a) / 64);
        }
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

void sbr_qmf_analysis(SbrChannel* channel, const float* core)
{
    const QmfTables& t = tables();
    float* x = channel->analysis;
    for (int l = 0; l < SBR_SLOTS; ++l) {
        // Newest sample first: shift the history by 32 and put the new ones in front.
        std::memmove(x + 32, x, 288 * sizeof(float));
        for (int n = 0; n < 32; ++n) x[31 - n] = core[32 * l + n];
        float u[64];
        for (int n = 0; n < 64; ++n) {
            float s = 0;
            for (int j = 0; j < 5; ++j) s += x[n + 64 * j] * t.window_2n[n + 64 * j];
            u[n] = s;
        }
        float re[32] = {}, im[32] = {};
        for (int n = 0; n < 64; ++n) {
            const float un = u[n];
            for (int k = 0; k < 32; ++k) {
                re[k] += un * t.analysis_re[n][k];
                im[k] += un * t.analysis_im[n][k];
            }
        }
        SbrComplex* out = channel->x_low[SBR_HF_GEN + l];
        for (int k = 0; k < 32; ++k) out[k] = SbrComplex{re[k], im[k]};
    }
}

void sbr_qmf_synthesis_slot(SbrChannel* channel, const float* re, const float* im, int bands,
                            float* out)
{
    const QmfTables& t = tables();
    float* v = channel->synthesis;
    std::memmove(v + 128, v, 1152 * sizeof(float));
    float acc[128] = {};
    for (int k = 0; k < bands; ++k) {
        const float* cr = t.synthesis_re[k];
        const float* ci = t.synthesis_im[k];
        const float xr = re[k], xi = im[k];
        for (int n = 0; n < 128; ++n) acc[n] += xr * cr[n] + xi * ci[n];
    }
    std::memcpy(v, acc, sizeof acc);
    const float* c = sbr_qmf_window;
    for (int n = 0; n < 64; ++n) {
        float s = 0;
        for (int i = 0; i < 5; ++i) {
            s += v[256 * i + n] * c[128 * i + n];
            s += v[256 * i + 192 + n] * c[128 * i + 64 + n];
        }
        out[n] = s;
    }
}
