// High band adjustment: maps the frame's envelopes, noise floors and sinusoids onto the
// QMF bands, estimates the generated band's energy, computes gains under the limiter with
// its boost, smooths them over time, and assembles the adjusted high band with noise from
// the noise table and sinusoids.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/sbr/sbr_dsp.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

// Keeps the limiter's quotients finite for silent bands.
constexpr float EPSILON0 = 1e-12f;
// Largest limiter gain, and largest compensating boost (+4 dB, 10^0.2).
constexpr float MAX_LIMITER_GAIN = 1e5f;
constexpr float MAX_BOOST = 1.584893192f;
// Quarter-turn phases of the sinusoids, by index.
constexpr float SINE_RE[4] = {1, 0, -1, 0};
constexpr float SINE_IM[4] = {0, 1, 0, -1};

// The noise table split into real and imaginary parts, its start repeated past the end, so
// that the entries of consecutive bands are consecutive even where the index wraps.
struct NoiseTable {
    float re[512 + SBR_BANDS], im[512 + SBR_BANDS];
};

const NoiseTable& noise_table()
{
    static const NoiseTable t = [] {
        NoiseTable n{};
        for (int j = 0; j < 512 + SBR_BANDS; ++j) {
            n.re[j] = sbr_noise_table[j & 511][0];
            n.im[j] = sbr_noise_table[j & 511][1];
        }
        return n;
    }();
    return t;
}

// energy[m] = sum over slots start..stop-1 of |x[m]|^2 for bands m < count of x_high from
// band kx, each summed in slot order (four bands per step).
void band_energies(const SbrScratch* s, int kx, int count, int start, int stop, float* energy)
{
    int m = 0;
    for (; m + 4 <= count; m += 4) {
        __m128 sum = _mm_setzero_ps();
        for (int i = start; i < stop; ++i) {
            const float* x = &s->x_high[i][kx + m].re;
            const __m128 a = _mm_loadu_ps(x), b = _mm_loadu_ps(x + 4);
            const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            sum = _mm_add_ps(sum, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
        }
        _mm_storeu_ps(energy + m, sum);
    }
    for (; m < count; ++m) {
        float sum = 0;
        for (int i = start; i < stop; ++i) {
            const SbrComplex x = s->x_high[i][m + kx];
            sum += x.re * x.re + x.im * x.im;
        }
        energy[m] = sum;
    }
}

// One slot of the adjusted high band, bands m < count from kx: y = g x, plus the sinusoid
// s_m (sr, +-si) where s_m is not zero, else the noise q from the table (from entry
// index_noise + 1 on, one per band) unless noise_off.
void assemble_slot(const SbrComplex* x, const float* g, const float* q, const float* s_m, int kx,
                   int count, float sr, float si, int index_noise, bool noise_off, SbrComplex* y)
{
    const NoiseTable& nt = noise_table();
    int m = 0;
    // The sinusoid's imaginary sign by band parity, from band kx on.
    const float sign0 = (kx & 1) ? -1.0f : 1.0f;
    const __m128 sign = _mm_setr_ps(sign0, -sign0, sign0, -sign0);
    const __m128 vsr = _mm_set1_ps(sr), vsi = _mm_set1_ps(si);
    const __m128 zero = _mm_setzero_ps();
    const __m128 noise_on = noise_off ? zero : _mm_cmpeq_ps(zero, zero);
    for (; m + 4 <= count; m += 4) {
        const __m128 a = _mm_loadu_ps(&x[m].re), b = _mm_loadu_ps(&x[m + 2].re);
        const __m128 xr = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 xi = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 gm = _mm_loadu_ps(g + m), qn = _mm_loadu_ps(q + m);
        const __m128 sm = _mm_loadu_ps(s_m + m);
        __m128 yr = _mm_mul_ps(gm, xr), yi = _mm_mul_ps(gm, xi);
        const int at = (index_noise + m + 1) & 511;
        const __m128 nr = _mm_add_ps(yr, _mm_mul_ps(qn, _mm_loadu_ps(nt.re + at)));
        const __m128 ni = _mm_add_ps(yi, _mm_mul_ps(qn, _mm_loadu_ps(nt.im + at)));
        const __m128 tr = _mm_add_ps(yr, _mm_mul_ps(sm, vsr));
        const __m128 ti = _mm_add_ps(yi, _mm_mul_ps(_mm_mul_ps(sm, sign), vsi));
        const __m128 with_sine = _mm_cmpneq_ps(sm, zero);
        const __m128 with_noise = _mm_andnot_ps(with_sine, noise_on);
        yr = _mm_or_ps(_mm_and_ps(with_sine, tr),
                       _mm_or_ps(_mm_and_ps(with_noise, nr),
                                 _mm_andnot_ps(_mm_or_ps(with_sine, with_noise), yr)));
        yi = _mm_or_ps(_mm_and_ps(with_sine, ti),
                       _mm_or_ps(_mm_and_ps(with_noise, ni),
                                 _mm_andnot_ps(_mm_or_ps(with_sine, with_noise), yi)));
        _mm_storeu_ps(&y[m].re, _mm_unpacklo_ps(yr, yi));
        _mm_storeu_ps(&y[m + 2].re, _mm_unpackhi_ps(yr, yi));
    }
    for (; m < count; ++m) {
        SbrComplex v{g[m] * x[m].re, g[m] * x[m].im};
        const int at = (index_noise + m + 1) & 511;
        if (s_m[m] != 0) {
            const float sgn = ((m + kx) & 1) ? -1.0f : 1.0f;
            v.re += s_m[m] * sr;
            v.im += s_m[m] * sgn * si;
        } else if (!noise_off) {
            v.re += q[m] * nt.re[at];
            v.im += q[m] * nt.im[at];
        }
        y[m] = v;
    }
}

}  // namespace

void sbr_hf_adjust(SbrChannel* c, const SbrScratch* s, const SbrElement& element,
                   const SbrChannelData& d)
{
    const SbrFrequencyTables& t = element.tables;
    const SbrHeader& h = element.header;
    const int kx = t.kx, M = t.m;
    const bool reset = element.reset != 0;
    if (reset) {
        std::memset(c->sine_prev, 0, sizeof c->sine_prev);
        c->smoothing_primed = 0;
    }
    const float lim_gain = sbr_limiter_gains[h.bs_limiter_gains & 3];
    const bool smoothing = h.bs_smoothing_mode == 0;

    // Sinusoid positions: the middle band of each high resolution band.
    uint8_t sine_at[SBR_BANDS] = {};  // 1 + the high band index at that m, else 0
    for (int i = 0; i < t.n_high; ++i) {
        const int m = (t.f_high[i + 1] + t.f_high[i]) / 2 - kx;
        sine_at[m] = uint8_t(i + 1);
    }

    uint8_t sine_index[SBR_BANDS] = {};
    for (int e = 0; e < d.num_env; ++e) {
        const bool res = d.freq_res[e] != 0;
        const uint8_t* table = res ? t.f_high : t.f_low;
        const int bands = res ? t.n_high : t.n_low;
        int q = 0;
        while (q + 1 < d.num_noise && d.t_env[e] >= d.t_q[q + 1]) ++q;
        const bool noise_off = e == d.l_a || (e == 0 && c->l_a_at_end);
        const int start = SBR_RATE * d.t_env[e] + SBR_HF_ADJ;
        const int stop = SBR_RATE * d.t_env[e + 1] + SBR_HF_ADJ;
        const float slots = float(stop - start);

        // Mapped values and current energies.
        float e_orig[SBR_BANDS], q_mapped[SBR_BANDS], e_curr[SBR_BANDS];
        uint8_t sine_mapped[SBR_BANDS];
        float energy[SBR_BANDS];
        band_energies(s, kx, M, start, stop, energy);
        int noise_band = 0;
        for (int b = 0; b < bands; ++b) {
            const int lo = table[b] - kx, hi = table[b + 1] - kx;
            bool any_sine = false;
            for (int m = lo; m < hi; ++m) {
                if (sine_at[m]) {
                    const bool on =
                        d.add_harmonic[sine_at[m] - 1] && (e >= d.l_a || c->sine_prev[m]);
                    sine_index[m] = on ? 1 : 0;
                    any_sine = any_sine || on;
                } else {
                    sine_index[m] = 0;
                }
            }
            float band_energy = 0;
            for (int m = lo; m < hi; ++m) {
                e_orig[m] = c->e_orig[e][b];
                while (noise_band + 1 < t.n_q && m + kx >= t.f_noise[noise_band + 1]) ++noise_band;
                q_mapped[m] = c->q_orig[q][noise_band];
                sine_mapped[m] = any_sine ? 1 : 0;
                const float sum = energy[m];
                e_curr[m] = sum / slots;
                band_energy += sum;
            }
            if (h.bs_interpol_freq == 0) {
                const float mean = band_energy / (slots * float(hi - lo));
                for (int m = lo; m < hi; ++m) e_curr[m] = mean;
            }
        }

        // Gains, noise and sinusoid levels, under the limiter.
        float gain[SBR_BANDS], q_m[SBR_BANDS], s_m[SBR_BANDS];
        for (int m = 0; m < M; ++m) {
            const float eo = e_orig[m], qm = q_mapped[m], ec = e_curr[m];
            q_m[m] = std::sqrt(eo * qm / (1 + qm));
            s_m[m] = sine_index[m] ? std::sqrt(eo / (1 + qm)) : 0.0f;
            float g;
            if (sine_mapped[m]) {
                g = std::sqrt(eo / (1 + ec) * qm / (1 + qm));
            } else if (noise_off) {
                g = std::sqrt(eo / (1 + ec));
            } else {
                g = std::sqrt(eo / ((1 + ec) * (1 + qm)));
            }
            gain[m] = g;
        }
        for (int l = 0; l < t.n_lim; ++l) {
            const int lo = t.f_lim[l] - kx, hi = t.f_lim[l + 1] - kx;
            float sum_orig = 0, sum_curr = 0;
            for (int m = lo; m < hi; ++m) {
                sum_orig += e_orig[m];
                sum_curr += e_curr[m];
            }
            float g_max = lim_gain * std::sqrt((EPSILON0 + sum_orig) / (EPSILON0 + sum_curr));
            g_max = std::min(g_max, MAX_LIMITER_GAIN);
            float denom = 0;
            for (int m = lo; m < hi; ++m) {
                if (gain[m] > g_max) {
                    q_m[m] = q_m[m] * g_max / gain[m];
                    gain[m] = g_max;
                }
                denom += e_curr[m] * gain[m] * gain[m] + s_m[m] * s_m[m];
                if (s_m[m] == 0 && !noise_off) denom += q_m[m] * q_m[m];
            }
            float boost = std::sqrt((EPSILON0 + sum_orig) / (EPSILON0 + denom));
            boost = std::min(boost, MAX_BOOST);
            for (int m = lo; m < hi; ++m) {
                gain[m] *= boost;
                q_m[m] *= boost;
                s_m[m] *= boost;
            }
        }

        // Smoothing history starts from this envelope's gains after a reset.
        if (!c->smoothing_primed) {
            for (int j = 0; j < 4; ++j) {
                std::memcpy(c->g_temp[j], gain, sizeof(float) * size_t(M));
                std::memcpy(c->q_temp[j], q_m, sizeof(float) * size_t(M));
            }
            c->smoothing_primed = 1;
        }

        // Assembly, slot by slot.
        const bool filter = smoothing && !noise_off;
        for (int i = start; i < stop; ++i) {
            const float sr = SINE_RE[c->index_sine], si = SINE_IM[c->index_sine];
            c->index_sine = uint8_t((c->index_sine + 1) & 3);
            const int p = c->temp_pos;
            const float* g1 = c->g_temp[p];
            const float* g2 = c->g_temp[(p + 1) & 3];
            const float* g3 = c->g_temp[(p + 2) & 3];
            const float* g4 = c->g_temp[(p + 3) & 3];
            const float* q1 = c->q_temp[p];
            const float* q2 = c->q_temp[(p + 1) & 3];
            const float* q3 = c->q_temp[(p + 2) & 3];
            const float* q4 = c->q_temp[(p + 3) & 3];
            // The smoothed gains first, in a loop of their own that runs in vector steps.
            float g_smooth[SBR_BANDS], q_smooth[SBR_BANDS];
            const float* g_slot = gain;
            const float* q_slot = q_m;
            if (filter) {
                for (int m = 0; m < M; ++m) {
                    g_smooth[m] = sbr_h_smooth[0] * gain[m] + sbr_h_smooth[1] * g1[m] +
                                  sbr_h_smooth[2] * g2[m] + sbr_h_smooth[3] * g3[m] +
                                  sbr_h_smooth[4] * g4[m];
                    q_smooth[m] = sbr_h_smooth[0] * q_m[m] + sbr_h_smooth[1] * q1[m] +
                                  sbr_h_smooth[2] * q2[m] + sbr_h_smooth[3] * q3[m] +
                                  sbr_h_smooth[4] * q4[m];
                }
                g_slot = g_smooth;
                q_slot = q_smooth;
            }
            assemble_slot(s->x_high[i] + kx, g_slot, q_slot, s_m, kx, M, sr, si, c->index_noise,
                          noise_off, c->y[i] + kx);
            c->index_noise = uint16_t((c->index_noise + M) & 511);
            // Age the history by one slot: the oldest row takes this slot's values. (Without
            // smoothing only the envelope's end needs them, below.)
            if (smoothing) {
                c->temp_pos = uint8_t((p + 3) & 3);
                std::memcpy(c->g_temp[c->temp_pos], gain, sizeof(float) * size_t(M));
                std::memcpy(c->q_temp[c->temp_pos], q_m, sizeof(float) * size_t(M));
            }
        }
        if (!smoothing) {
            // Every slot of the envelope had its gains: the last four are these.
            for (int j = 0; j < 4; ++j) {
                std::memcpy(c->g_temp[j], gain, sizeof(float) * size_t(M));
                std::memcpy(c->q_temp[j], q_m, sizeof(float) * size_t(M));
            }
        }
        if (e == d.num_env - 1) {
            for (int m = 0; m < M; ++m) c->sine_prev[m] = sine_index[m];
        }
    }
    c->l_a_at_end = d.l_a == d.num_env ? 1 : 0;
}
