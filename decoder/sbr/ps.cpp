// Parametric stereo processing over the QMF matrix of one frame: hybrid analysis of the
// low QMF bands, decorrelation (all-pass chain, delays, transient attenuation), mixing of
// the mono and decorrelated signals with matrices interpolated across envelopes, and hybrid
// synthesis back into two QMF matrices.
#include "decoder/sbr/ps.h"

#include <cmath>
#include <cstring>

#include "decoder/sbr/ps_tables.h"

namespace {

// Rows of the hybrid analysis input per band: 6 slots of history, the frame, 6 slots ahead.
constexpr int HYBRID_ROWS = PS_MAX_TIME_SLOTS + 2 * PS_HYBRID_LOOKAHEAD;
// The second mixing procedure keeps rho at least this (its angle formula needs rho > 0).
constexpr double RHO_MIN = 0.05;
constexpr double HALF_PI = 1.57079632679489661923;
// IPD/OPD phase smoothing weights of the envelope two before, one before and the current.
constexpr float PHASE_WEIGHT_2 = 0.25f;
constexpr float PHASE_WEIGHT_1 = 0.5f;
// The phase bands of each configuration.
constexpr int NR_IPDOPD_BANDS_20 = 11;
constexpr int NR_IPDOPD_BANDS_34 = 17;

// The band layout and decorrelator constants of one configuration.
struct Config {
    int nr_bands;
    int nr_par_bands;
    int nr_allpass_bands;
    int short_delay_band;
    int decay_cutoff;
    int hybrid_bands;
    int hybrid_qmf_bands;  // QMF bands the hybrid bands replace
    int nr_ipdopd_bands;
    const uint8_t* k_to_i;
    const PsHybridBand* layout;
    const float (*phi_fract)[2];
    const float (*q_fract)[3][2];
    const uint8_t* negative_frequency;
};

const Config CONFIG_20 = {PS_NR_BANDS_20,
                          PS_NR_PAR_BANDS_20,
                          PS_NR_ALLPASS_BANDS_20,
                          PS_SHORT_DELAY_BAND_20,
                          PS_DECAY_CUTOFF_20,
                          PS_HYBRID_BANDS_20,
                          3,
                          NR_IPDOPD_BANDS_20,
                          ps_k_to_i_20,
                          ps_hybrid_layout_20,
                          ps_phi_fract_20,
                          ps_q_fract_allpass_20,
                          ps_negative_frequency_20};
const Config CONFIG_34 = {PS_NR_BANDS_34,
                          PS_NR_PAR_BANDS_34,
                          PS_NR_ALLPASS_BANDS_34,
                          PS_SHORT_DELAY_BAND_34,
                          PS_DECAY_CUTOFF_34,
                          PS_HYBRID_BANDS_34,
                          5,
                          NR_IPDOPD_BANDS_34,
                          ps_k_to_i_34,
                          ps_hybrid_layout_34,
                          ps_phi_fract_34,
                          ps_q_fract_allpass_34,
                          ps_negative_frequency_34};

// The hybrid banks in the order of PsHybridBand::bank.
const float (*const HYBRID_BANKS[5])[PS_HYBRID_TAPS][2] = {
    ps_hybrid_g20_q8, ps_hybrid_g20_q2, ps_hybrid_g34_q12, ps_hybrid_g34_q8, ps_hybrid_g34_q4};

// Maps parameters of nr_src bands (10, 20 or 34; 0 for none) to the nr_dst (20 or 34)
// bands of the mixing, integer division truncating toward zero as for indices.
void map_parameters(const int8_t* src, int nr_src, int8_t* dst, int nr_dst)
{
    const PsBandMap* map = nullptr;
    if (nr_src == nr_dst) {
        std::memcpy(dst, src, size_t(nr_dst));
        return;
    }
    if (nr_src == 0) {
        std::memset(dst, 0, size_t(nr_dst));
        return;
    }
    if (nr_dst == 34) {
        map = nr_src == 10 ? ps_map_10_to_34 : ps_map_20_to_34;
    } else {
        map = nr_src == 10 ? ps_map_10_to_20 : ps_map_34_to_20;
    }
    for (int b = 0; b < nr_dst; ++b) {
        int sum = 0;
        for (int j = 0; j < map[b].count; ++j) sum += map[b].weight[j] * src[map[b].index[j]];
        dst[b] = int8_t(sum / map[b].divisor);
    }
}

// Re-maps the mixing matrix of the frame before to the other configuration.
void map_matrix(float (*h)[PS_MAX_PAR_BANDS][2], bool to_34)
{
    const PsBandMap* map = to_34 ? ps_map_20_to_34 : ps_map_34_to_20;
    const int nr = to_34 ? 34 : 20;
    float out[4][PS_MAX_PAR_BANDS][2] = {};
    for (int m = 0; m < 4; ++m) {
        for (int b = 0; b < nr; ++b) {
            for (int j = 0; j < map[b].count; ++j) {
                const float w = float(map[b].weight[j]) / float(map[b].divisor);
                out[m][b][0] += w * h[m][map[b].index[j]][0];
                out[m][b][1] += w * h[m][map[b].index[j]][1];
            }
        }
    }
    std::memcpy(h, out, sizeof out);
}

// The real mixing matrix (h11, h12, h21, h22) of an IID index (grid fine or default), an
// ICC index and the mixing procedure.
void mixing_matrix(int iid, int icc, bool fine, bool procedure_b, float* h)
{
    const double c = fine ? ps_iid_fine[iid + 15] : ps_iid_default[iid + 7];
    if (!procedure_b) {
        const double c1 = std::sqrt(2.0 / (1.0 + c * c));
        const double c2 = c * c1;
        const double alpha = 0.5 * double(ps_icc_acos[icc]);
        const double beta = alpha * (c1 - c2) / std::sqrt(2.0);
        h[0] = float(c2 * std::cos(beta + alpha));
        h[1] = float(c1 * std::cos(beta - alpha));
        h[2] = float(c2 * std::sin(beta + alpha));
        h[3] = float(c1 * std::sin(beta - alpha));
        return;
    }
    double rho = ps_icc_rho[icc];
    if (rho < RHO_MIN) rho = RHO_MIN;
    double alpha = 0.5 * std::atan2(2.0 * c * rho, c * c - 1.0);
    if (alpha < 0) alpha += HALF_PI;
    const double mu0 = c + 1.0 / c;
    const double mu = std::sqrt(1.0 + (4.0 * rho * rho - 4.0) / (mu0 * mu0));
    const double gamma = std::atan(std::sqrt((1.0 - mu) / (1.0 + mu)));
    const double r2 = std::sqrt(2.0);
    h[0] = float(r2 * std::cos(alpha) * std::cos(gamma));
    h[1] = float(r2 * std::sin(alpha) * std::cos(gamma));
    h[2] = float(-r2 * std::sin(alpha) * std::sin(gamma));
    h[3] = float(r2 * std::cos(alpha) * std::sin(gamma));
}

// The smoothed phase of index now after hist[0] (one before) and hist[1] (two before), as
// a unit vector.
void smoothed_phase(int now, const uint8_t* hist, float* re, float* im)
{
    float x = ps_phase_cos_sin[now][0] + PHASE_WEIGHT_1 * ps_phase_cos_sin[hist[0]][0] +
              PHASE_WEIGHT_2 * ps_phase_cos_sin[hist[1]][0];
    float y = ps_phase_cos_sin[now][1] + PHASE_WEIGHT_1 * ps_phase_cos_sin[hist[0]][1] +
              PHASE_WEIGHT_2 * ps_phase_cos_sin[hist[1]][1];
    // |x + jy| >= 1 - 0.5 - 0.25 > 0.
    const float inv = 1.0f / std::sqrt(x * x + y * y);
    *re = x * inv;
    *im = y * inv;
}

// The decorrelated signal d of s for one frame.
void decorrelate(PsState* st, const Config& cfg, int slots)
{
    float gain[PS_MAX_PAR_BANDS][PS_MAX_TIME_SLOTS];
    for (int n = 0; n < slots; ++n) {
        float power[PS_MAX_PAR_BANDS] = {};
        for (int k = 0; k < cfg.nr_bands; ++k) {
            const float* v = st->s[k][n];
            power[cfg.k_to_i[k]] += v[0] * v[0] + v[1] * v[1];
        }
        for (int i = 0; i < cfg.nr_par_bands; ++i) {
            float& peak = st->peak_decay_nrg[i];
            peak *= PS_PEAK_DECAY;
            if (peak < power[i]) peak = power[i];
            st->power_smooth[i] += PS_SMOOTH * (power[i] - st->power_smooth[i]);
            st->peak_decay_diff_smooth[i] +=
                PS_SMOOTH * (peak - power[i] - st->peak_decay_diff_smooth[i]);
            const float denom = PS_TRANSIENT_IMPACT * st->peak_decay_diff_smooth[i];
            gain[i][n] = denom > st->power_smooth[i] ? st->power_smooth[i] / denom : 1.0f;
        }
    }

    float in[PS_DELAY_HISTORY + PS_MAX_TIME_SLOTS][2];
    for (int k = 0; k < cfg.nr_bands; ++k) {
        std::memcpy(in, st->delay[k], sizeof st->delay[k]);
        std::memcpy(in + PS_DELAY_HISTORY, st->s[k], sizeof(float) * 2 * size_t(slots));
        const float* g = gain[cfg.k_to_i[k]];
        float(*out)[2] = st->d[k];
        if (k < cfg.nr_allpass_bands) {
            float slope = 1.0f - PS_DECAY_SLOPE * float(k - cfg.decay_cutoff);
            if (slope > 1.0f) slope = 1.0f;
            if (slope < 0.0f) slope = 0.0f;
            float link[PS_ALLPASS_LINKS][PS_MAX_LINK_DELAY + PS_MAX_TIME_SLOTS][2];
            float ag[PS_ALLPASS_LINKS];
            for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
                std::memcpy(link[m], st->link_delay[k][m], sizeof st->link_delay[k][m]);
                ag[m] = ps_allpass_coefficient[m] * slope;
            }
            const float* phi = cfg.phi_fract[k];
            const float(*q)[2] = cfg.q_fract[k];
            for (int n = 0; n < slots; ++n) {
                const float* x = in[PS_DELAY_HISTORY + n - PS_ALLPASS_PRE_DELAY];
                float ar = x[0] * phi[0] - x[1] * phi[1];
                float ai = x[0] * phi[1] + x[1] * phi[0];
                for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
                    const float* w = link[m][PS_MAX_LINK_DELAY + n - ps_allpass_delay[m]];
                    const float pr = w[0] * q[m][0] - w[1] * q[m][1] - ag[m] * ar;
                    const float pi = w[0] * q[m][1] + w[1] * q[m][0] - ag[m] * ai;
                    link[m][PS_MAX_LINK_DELAY + n][0] = ar + ag[m] * pr;
                    link[m][PS_MAX_LINK_DELAY + n][1] = ai + ag[m] * pi;
                    ar = pr;
                    ai = pi;
                }
                out[n][0] = ar * g[n];
                out[n][1] = ai * g[n];
            }
            for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
                std::memcpy(st->link_delay[k][m], link[m][slots], sizeof st->link_delay[k][m]);
            }
        } else {
            const int delay = k < cfg.short_delay_band ? PS_LONG_DELAY : PS_SHORT_DELAY;
            for (int n = 0; n < slots; ++n) {
                const float* x = in[PS_DELAY_HISTORY + n - delay];
                out[n][0] = x[0] * g[n];
                out[n][1] = x[1] * g[n];
            }
        }
        std::memcpy(st->delay[k], in[slots], sizeof st->delay[k]);
    }
}

void clear_decorrelator(PsState* st)
{
    std::memset(st->peak_decay_nrg, 0, sizeof st->peak_decay_nrg);
    std::memset(st->power_smooth, 0, sizeof st->power_smooth);
    std::memset(st->peak_decay_diff_smooth, 0, sizeof st->peak_decay_diff_smooth);
    std::memset(st->delay, 0, sizeof st->delay);
    std::memset(st->link_delay, 0, sizeof st->link_delay);
}

// The identity matrix: both channels the mono signal (all parameters zero).
void identity_matrix(float (*h)[PS_MAX_PAR_BANDS][2])
{
    std::memset(h, 0, sizeof(float) * 4 * PS_MAX_PAR_BANDS * 2);
    for (int b = 0; b < PS_MAX_PAR_BANDS; ++b) {
        h[0][b][0] = 1.0f;
        h[1][b][0] = 1.0f;
    }
}

// Mixes s and d into left (in s) and right (in d) with the envelopes' matrices.
void mix(PsState* st, const PsData* data, const Config& cfg, int slots)
{
    const int nr = cfg.nr_par_bands;
    const bool fine = ps_modes[data->iid_mode].iid_fine;
    const bool procedure_b = ps_modes[data->icc_mode].mixing_b;
    const int nr_iid_src = data->last_nr_iid;
    const int nr_icc_src = data->last_nr_icc;
    // Phase parameters come at the resolution of iid_mode, only their first bands coded.
    const int nr_phase_src = data->last_nr_ipdopd ? ps_modes[data->iid_mode].nr_par_bands : 0;
    const bool phases = data->enable_ipdopd && data->last_nr_ipdopd > 0;

    float h[PS_MAX_ENVELOPES][4][PS_MAX_PAR_BANDS][2];
    bool complex_h = false;
    for (int m = 0; m < 4 && !complex_h; ++m) {
        for (int b = 0; b < nr; ++b) complex_h |= st->h_prev[m][b][1] != 0.0f;
    }
    for (int e = 0; e < data->num_env; ++e) {
        int8_t iid[PS_MAX_PAR_BANDS], icc[PS_MAX_PAR_BANDS];
        int8_t ipd[PS_MAX_PAR_BANDS], opd[PS_MAX_PAR_BANDS];
        map_parameters(data->iid_par[e], nr_iid_src, iid, nr);
        map_parameters(data->icc_par[e], nr_icc_src, icc, nr);
        map_parameters(data->ipd_par[e], nr_phase_src, ipd, nr);
        map_parameters(data->opd_par[e], nr_phase_src, opd, nr);
        for (int b = 0; b < nr; ++b) {
            float r[4];
            mixing_matrix(iid[b], icc[b], fine, procedure_b, r);
            for (int m = 0; m < 4; ++m) {
                h[e][m][b][0] = r[m];
                h[e][m][b][1] = 0.0f;
            }
            if (phases && b < cfg.nr_ipdopd_bands) {
                float opd_re, opd_im, ipd_re, ipd_im;
                smoothed_phase(opd[b] & 7, st->opd_hist[b], &opd_re, &opd_im);
                smoothed_phase(ipd[b] & 7, st->ipd_hist[b], &ipd_re, &ipd_im);
                st->opd_hist[b][1] = st->opd_hist[b][0];
                st->opd_hist[b][0] = uint8_t(opd[b] & 7);
                st->ipd_hist[b][1] = st->ipd_hist[b][0];
                st->ipd_hist[b][0] = uint8_t(ipd[b] & 7);
                // Left turns by the overall phase, right by it less the channel difference.
                const float adj_re = opd_re * ipd_re + opd_im * ipd_im;
                const float adj_im = opd_im * ipd_re - opd_re * ipd_im;
                const float rot[4][2] = {
                    {opd_re, opd_im}, {adj_re, adj_im}, {opd_re, opd_im}, {adj_re, adj_im}};
                for (int m = 0; m < 4; ++m) {
                    h[e][m][b][1] = r[m] * rot[m][1];
                    h[e][m][b][0] = r[m] * rot[m][0];
                }
                complex_h = true;
            }
        }
    }

    for (int k = 0; k < cfg.nr_bands; ++k) {
        const int b = cfg.k_to_i[k];
        // Bands of negative frequency turn the other way.
        const float conj = k < cfg.nr_allpass_bands && cfg.negative_frequency[k] ? -1.0f : 1.0f;
        float cur[4][2];
        for (int m = 0; m < 4; ++m) {
            cur[m][0] = st->h_prev[m][b][0];
            cur[m][1] = conj * st->h_prev[m][b][1];
        }
        float(*s)[2] = st->s[k];
        float(*d)[2] = st->d[k];
        for (int e = 0; e < data->num_env; ++e) {
            const int start = data->border_position[e] + 1;
            const int stop = data->border_position[e + 1];
            const float width = 1.0f / float(stop - start + 1);
            float step[4][2];
            for (int m = 0; m < 4; ++m) {
                step[m][0] = (h[e][m][b][0] - cur[m][0]) * width;
                step[m][1] = (conj * h[e][m][b][1] - cur[m][1]) * width;
            }
            if (!complex_h) {
                for (int n = start; n <= stop && n < slots; ++n) {
                    for (int m = 0; m < 4; ++m) cur[m][0] += step[m][0];
                    const float sr = s[n][0], si = s[n][1], dr = d[n][0], di = d[n][1];
                    s[n][0] = cur[0][0] * sr + cur[2][0] * dr;
                    s[n][1] = cur[0][0] * si + cur[2][0] * di;
                    d[n][0] = cur[1][0] * sr + cur[3][0] * dr;
                    d[n][1] = cur[1][0] * si + cur[3][0] * di;
                }
            } else {
                for (int n = start; n <= stop && n < slots; ++n) {
                    for (int m = 0; m < 4; ++m) {
                        cur[m][0] += step[m][0];
                        cur[m][1] += step[m][1];
                    }
                    const float sr = s[n][0], si = s[n][1], dr = d[n][0], di = d[n][1];
                    s[n][0] = cur[0][0] * sr - cur[0][1] * si + cur[2][0] * dr - cur[2][1] * di;
                    s[n][1] = cur[0][0] * si + cur[0][1] * sr + cur[2][0] * di + cur[2][1] * dr;
                    d[n][0] = cur[1][0] * sr - cur[1][1] * si + cur[3][0] * dr - cur[3][1] * di;
                    d[n][1] = cur[1][0] * si + cur[1][1] * sr + cur[3][0] * di + cur[3][1] * dr;
                }
            }
            for (int m = 0; m < 4; ++m) {
                cur[m][0] = h[e][m][b][0];
                cur[m][1] = conj * h[e][m][b][1];
            }
        }
    }
    const int last = data->num_env - 1;
    std::memcpy(st->h_prev, h[last], sizeof st->h_prev);
}

}  // namespace

void ps_state_reset(PsState* state)
{
    std::memset(state, 0, sizeof *state);
    identity_matrix(state->h_prev);
}

void ps_hybrid_analysis(const float (*x)[HYBRID_ROWS][2], bool use_34,
                        float (*out)[PS_MAX_TIME_SLOTS][2], int num_time_slots)
{
    const Config& cfg = use_34 ? CONFIG_34 : CONFIG_20;
    for (int k = 0; k < cfg.hybrid_bands; ++k) {
        const PsHybridBand& band = cfg.layout[k];
        const float(*bank)[PS_HYBRID_TAPS][2] = HYBRID_BANKS[band.bank];
        const float(*in)[2] = x[band.qmf_band];
        for (int n = 0; n < num_time_slots; ++n) {
            float re = 0.0f, im = 0.0f;
            for (int q = 0; q < 16; ++q) {
                if (!(band.outputs & (1u << q))) continue;
                const float(*g)[2] = bank[q];
                // Slot n + 6 - t sits at row n + 12 - t.
                for (int t = 0; t < PS_HYBRID_TAPS; ++t) {
                    const float* v = in[n + 2 * PS_HYBRID_LOOKAHEAD - t];
                    re += g[t][0] * v[0] - g[t][1] * v[1];
                    im += g[t][0] * v[1] + g[t][1] * v[0];
                }
            }
            out[k][n][0] = re;
            out[k][n][1] = im;
        }
    }
}

void ps_apply(PsState* st, const PsData* data, float (*left)[PS_QMF_BANDS][2],
              float (*right)[PS_QMF_BANDS][2], int num_time_slots)
{
    const int slots = num_time_slots;
    const bool use_34 = data->last_nr_iid == 34 || data->last_nr_icc == 34;
    const Config& cfg = use_34 ? CONFIG_34 : CONFIG_20;
    if (st->primed && use_34 != bool(st->use_34)) {
        map_matrix(st->h_prev, use_34);
        clear_decorrelator(st);
    }
    st->use_34 = use_34;
    st->primed = 1;

    // Hybrid analysis input: history, the frame and the look-ahead of the split bands.
    float x[PS_HYBRID_QMF_BANDS][HYBRID_ROWS][2];
    for (int b = 0; b < PS_HYBRID_QMF_BANDS; ++b) {
        std::memcpy(x[b], st->hybrid_history[b], sizeof st->hybrid_history[b]);
        for (int n = 0; n < slots + PS_HYBRID_LOOKAHEAD; ++n) {
            x[b][PS_HYBRID_LOOKAHEAD + n][0] = left[n][b][0];
            x[b][PS_HYBRID_LOOKAHEAD + n][1] = left[n][b][1];
        }
        std::memcpy(st->hybrid_history[b], x[b][slots], sizeof st->hybrid_history[b]);
    }
    ps_hybrid_analysis(x, use_34, st->s, slots);
    for (int k = cfg.hybrid_bands; k < cfg.nr_bands; ++k) {
        const int band = k - cfg.hybrid_bands + cfg.hybrid_qmf_bands;
        for (int n = 0; n < slots; ++n) {
            st->s[k][n][0] = left[n][band][0];
            st->s[k][n][1] = left[n][band][1];
        }
    }

    decorrelate(st, cfg, slots);
    mix(st, data, cfg, slots);

    // Hybrid synthesis: the hybrid bands of a QMF band summed back into it.
    for (int n = 0; n < slots; ++n) {
        for (int b = 0; b < cfg.hybrid_qmf_bands; ++b) {
            left[n][b][0] = left[n][b][1] = 0.0f;
            right[n][b][0] = right[n][b][1] = 0.0f;
        }
        for (int k = 0; k < cfg.hybrid_bands; ++k) {
            const int b = cfg.layout[k].qmf_band;
            left[n][b][0] += st->s[k][n][0];
            left[n][b][1] += st->s[k][n][1];
            right[n][b][0] += st->d[k][n][0];
            right[n][b][1] += st->d[k][n][1];
        }
        for (int k = cfg.hybrid_bands; k < cfg.nr_bands; ++k) {
            const int b = k - cfg.hybrid_bands + cfg.hybrid_qmf_bands;
            left[n][b][0] = st->s[k][n][0];
            left[n][b][1] = st->s[k][n][1];
            right[n][b][0] = st->d[k][n][0];
            right[n][b][1] = st->d[k][n][1];
        }
    }
}
