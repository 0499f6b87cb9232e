// Parametric stereo processing over the QMF matrix of one frame: hybrid analysis of the
// low QMF bands, decorrelation (all-pass chain, delays, transient attenuation), mixing of
// the mono and decorrelated signals with matrices interpolated across envelopes, and hybrid
// synthesis back into two QMF matrices.
#include "decoder/sbr/ps.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/dsp/fft_avx.h"
#include "decoder/dsp/float_copy.h"
#include "decoder/sbr/ps_tables.h"

namespace {

// The frame's processing is compiled twice, for SSE2 and for AVX (see ps_apply): its parts
// are inlined into both forms.
#define PS_HOT [[gnu::always_inline]] inline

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
void compute_mixing_matrix(int iid, int icc, bool fine, bool procedure_b, float* h)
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

// Every mixing matrix, by procedure, grid (default 15 indices, then fine 31), IID index
// offset into its grid and ICC index: made once.
struct MixingMatrices {
    float h[2][15 + 31][8][4];
};

MixingMatrices make_mixing_matrices()
{
    MixingMatrices m = {};
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 15 + 31; ++i) {
            const bool fine = i >= 15;
            const int iid = fine ? i - 15 - 15 : i - 7;
            for (int icc = 0; icc < 8; ++icc)
                compute_mixing_matrix(iid, icc, fine, b != 0, m.h[b][i][icc]);
        }
    }
    return m;
}

// The mixing matrix of an IID index of its grid and an ICC index.
const float* mixing_matrix(int iid, int icc, bool fine, bool procedure_b)
{
    static const MixingMatrices m = make_mixing_matrices();
    return m.h[procedure_b ? 1 : 0][fine ? 15 + 15 + iid : 7 + iid][icc];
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

// Per all-pass band constants of a configuration, laid out across bands: the fractional
// delay of the pre-delay, and per link its fractional delay and its coefficient scaled by
// the decay slope.
struct AllpassConstants {
    float phi_re[PS_ALLPASS_STRIDE], phi_im[PS_ALLPASS_STRIDE];
    float q_re[PS_ALLPASS_LINKS][PS_ALLPASS_STRIDE], q_im[PS_ALLPASS_LINKS][PS_ALLPASS_STRIDE];
    float ag[PS_ALLPASS_LINKS][PS_ALLPASS_STRIDE];
};

AllpassConstants make_allpass(const Config& cfg)
{
    AllpassConstants c = {};
    for (int k = 0; k < cfg.nr_allpass_bands; ++k) {
        c.phi_re[k] = cfg.phi_fract[k][0];
        c.phi_im[k] = cfg.phi_fract[k][1];
        float slope = 1.0f - PS_DECAY_SLOPE * float(k - cfg.decay_cutoff);
        if (slope > 1.0f) slope = 1.0f;
        if (slope < 0.0f) slope = 0.0f;
        for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
            c.q_re[m][k] = cfg.q_fract[k][m][0];
            c.q_im[m][k] = cfg.q_fract[k][m][1];
            c.ag[m][k] = ps_allpass_coefficient[m] * slope;
        }
    }
    return c;
}

const AllpassConstants& allpass_constants(bool use_34)
{
    static const AllpassConstants c20 = make_allpass(CONFIG_20);
    static const AllpassConstants c34 = make_allpass(CONFIG_34);
    return use_34 ? c34 : c20;
}

// Rows of one slot of the all-pass chain: its input (the signal 2 slots before), each
// link's delayed values and the row its new values go to.
struct AllpassSlot {
    const float* xr;
    const float* xi;
    const float* wr[PS_ALLPASS_LINKS];
    const float* wi[PS_ALLPASS_LINKS];
    float* or_[PS_ALLPASS_LINKS];
    float* oi[PS_ALLPASS_LINKS];
};

// One link across bands: x in (replaced by the link's output), w the delayed values, o the
// new ones.
PS_HOT void allpass_link(float* __restrict ar, float* __restrict ai, const float* __restrict wr,
                         const float* __restrict wi, float* __restrict or_, float* __restrict oi,
                         const float* __restrict qr, const float* __restrict qi,
                         const float* __restrict ag, int na)
{
    for (int k = 0; k < na; ++k) {
        const float pr = wr[k] * qr[k] - wi[k] * qi[k] - ag[k] * ar[k];
        const float pi = wr[k] * qi[k] + wi[k] * qr[k] - ag[k] * ai[k];
        or_[k] = ar[k] + ag[k] * pr;
        oi[k] = ai[k] + ag[k] * pi;
        ar[k] = pr;
        ai[k] = pi;
    }
}

// One slot of the all-pass bands into d (times the gain g).
PS_HOT void allpass_slot(const AllpassSlot& s, const AllpassConstants& c, const float* __restrict g,
                         float* __restrict dr, float* __restrict di, int na)
{
    float ar[PS_ALLPASS_STRIDE], ai[PS_ALLPASS_STRIDE];
    const float* __restrict xr = s.xr;
    const float* __restrict xi = s.xi;
    for (int k = 0; k < na; ++k) {
        ar[k] = xr[k] * c.phi_re[k] - xi[k] * c.phi_im[k];
        ai[k] = xr[k] * c.phi_im[k] + xi[k] * c.phi_re[k];
    }
    for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
        allpass_link(ar, ai, s.wr[m], s.wi[m], s.or_[m], s.oi[m], c.q_re[m], c.q_im[m], c.ag[m],
                     na);
    }
    for (int k = 0; k < na; ++k) {
        dr[k] = ar[k] * g[k];
        di[k] = ai[k] * g[k];
    }
}

// The parameter bands above the hybrid bands as runs of bands k: run r is bands
// begin[r] .. begin[r + 1] - 1 of parameter band band[r].
struct BandRuns {
    int count;
    uint8_t band[PS_MAX_BANDS];
    uint8_t begin[PS_MAX_BANDS + 1];
};

BandRuns make_runs(const Config& cfg)
{
    BandRuns r = {};
    for (int k = cfg.hybrid_bands; k < cfg.nr_bands; ++k) {
        if (k == cfg.hybrid_bands || cfg.k_to_i[k] != cfg.k_to_i[k - 1]) {
            r.band[r.count] = cfg.k_to_i[k];
            r.begin[r.count] = uint8_t(k);
            ++r.count;
        }
    }
    r.begin[r.count] = uint8_t(cfg.nr_bands);
    return r;
}

const BandRuns& band_runs(bool use_34)
{
    static const BandRuns r20 = make_runs(CONFIG_20);
    static const BandRuns r34 = make_runs(CONFIG_34);
    return use_34 ? r34 : r20;
}

// One slot's transient attenuation per parameter band from its power: the peak-decayed
// power and the smoothed power and peak excess move on; the gain is 1 unless the excess,
// weighted by the transient impact, outweighs the power.
PS_HOT void transient_gains(const float* __restrict power, float* __restrict peak,
                            float* __restrict smooth, float* __restrict diff, float* __restrict g,
                            int bands)
{
    for (int i = 0; i < bands; ++i) {
        const float pk = std::max(peak[i] * PS_PEAK_DECAY, power[i]);
        peak[i] = pk;
        const float sm = smooth[i] + PS_SMOOTH * (power[i] - smooth[i]);
        smooth[i] = sm;
        const float df = diff[i] + PS_SMOOTH * (pk - power[i] - diff[i]);
        diff[i] = df;
        const float denom = PS_TRANSIENT_IMPACT * df;
        // Divided unconditionally (by 1 where the gain stays 1) so the loop has no branch.
        const bool transient = denom > sm;
        const float ratio = sm / (transient ? denom : 1.0f);
        g[i] = transient ? ratio : 1.0f;
    }
}

// The decorrelated signal d of the frame's s (rows PS_DELAY_HISTORY on of the s planes).
PS_HOT void decorrelate(PsState* st, const Config& cfg, bool use_34, int slots, int top)
{
    const int nb = top;
    const BandRuns& runs = band_runs(use_34);
    float* peak = st->peak_decay_nrg;
    float* smooth = st->power_smooth;
    float* diff = st->peak_decay_diff_smooth;
    float gain[PS_MAX_TIME_SLOTS][PS_BAND_STRIDE];
    for (int n = 0; n < slots; ++n) {
        const float* sr = st->s_re[PS_DELAY_HISTORY + n];
        const float* si = st->s_im[PS_DELAY_HISTORY + n];
        float p[PS_BAND_STRIDE];
        for (int k = 0; k < nb; ++k) p[k] = sr[k] * sr[k] + si[k] * si[k];
        // Parameter bands above the hybrid ones are runs of whole QMF bands.
        float power[PS_MAX_PAR_BANDS] = {};
        for (int k = 0; k < cfg.hybrid_bands; ++k) power[cfg.k_to_i[k]] += p[k];
        for (int r = 0; r < runs.count; ++r) {
            float sum = 0.0f;
            const int end = std::min(int(runs.begin[r + 1]), nb);
            for (int k = runs.begin[r]; k < end; ++k) sum += p[k];
            power[runs.band[r]] += sum;
        }
        float g[PS_MAX_PAR_BANDS];
        transient_gains(power, peak, smooth, diff, g, cfg.nr_par_bands);
        for (int k = 0; k < nb; ++k) gain[n][k] = g[cfg.k_to_i[k]];
    }

    // All-pass bands: the 2-slot pre-delay with its fractional delay, then the three links.
    const AllpassConstants& c = allpass_constants(use_34);
    const int na = std::min(cfg.nr_allpass_bands, nb);
    const int nm = std::min(cfg.short_delay_band, nb);
    for (int n = 0; n < slots; ++n) {
        AllpassSlot a;
        a.xr = st->s_re[PS_DELAY_HISTORY + n - PS_ALLPASS_PRE_DELAY];
        a.xi = st->s_im[PS_DELAY_HISTORY + n - PS_ALLPASS_PRE_DELAY];
        for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
            a.wr[m] = st->link_re[m][PS_MAX_LINK_DELAY + n - ps_allpass_delay[m]];
            a.wi[m] = st->link_im[m][PS_MAX_LINK_DELAY + n - ps_allpass_delay[m]];
            a.or_[m] = st->link_re[m][PS_MAX_LINK_DELAY + n];
            a.oi[m] = st->link_im[m][PS_MAX_LINK_DELAY + n];
        }
        const float* g = gain[n];
        float* dr = st->d_re[n];
        float* di = st->d_im[n];
        allpass_slot(a, c, g, dr, di, na);
        // Middle bands: a 14-slot delay; top bands: 1 slot.
        const float* lr = st->s_re[PS_DELAY_HISTORY + n - PS_LONG_DELAY];
        const float* li = st->s_im[PS_DELAY_HISTORY + n - PS_LONG_DELAY];
        for (int k = na; k < nm; ++k) {
            dr[k] = lr[k] * g[k];
            di[k] = li[k] * g[k];
        }
        const float* sr = st->s_re[PS_DELAY_HISTORY + n - PS_SHORT_DELAY];
        const float* si = st->s_im[PS_DELAY_HISTORY + n - PS_SHORT_DELAY];
        for (int k = nm; k < nb; ++k) {
            dr[k] = sr[k] * g[k];
            di[k] = si[k] * g[k];
        }
    }
    // The delay lines' last values lead the next frame.
    for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
        copy_floats(st->link_re[m][0], st->link_re[m][slots],
                    PS_ALLPASS_STRIDE * PS_MAX_LINK_DELAY);
        copy_floats(st->link_im[m][0], st->link_im[m][slots],
                    PS_ALLPASS_STRIDE * PS_MAX_LINK_DELAY);
    }
}

void clear_decorrelator(PsState* st)
{
    std::memset(st->peak_decay_nrg, 0, sizeof st->peak_decay_nrg);
    std::memset(st->power_smooth, 0, sizeof st->power_smooth);
    std::memset(st->peak_decay_diff_smooth, 0, sizeof st->peak_decay_diff_smooth);
    std::memset(st->s_re, 0, sizeof st->s_re);
    std::memset(st->s_im, 0, sizeof st->s_im);
    std::memset(st->link_re, 0, sizeof st->link_re);
    std::memset(st->link_im, 0, sizeof st->link_im);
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

// Phases of bands of negative frequency turn the other way: -1 for them, else 1.
float conjugated(const Config& cfg, int k)
{
    return k < cfg.nr_allpass_bands && cfg.negative_frequency[k] ? -1.0f : 1.0f;
}

// Mixes s and d into left (the l planes) and right (in the d planes) with the envelopes'
// matrices.
PS_HOT void mix(PsState* st, const PsData* data, const Config& cfg, int slots, int top)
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
        // Parameters held across a change of grid may lie outside the new one.
        const int iid_limit = fine ? 15 : 7;
        for (int b = 0; b < nr; ++b) {
            const int iid_b = std::clamp(int(iid[b]), -iid_limit, iid_limit);
            const int icc_b = std::clamp(int(icc[b]), 0, 7);
            const float* r = mixing_matrix(iid_b, icc_b, fine, procedure_b);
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

    // Per band k the matrix at the start of the envelope and its step per slot.
    const int nb = top;
    float cur[4][2][PS_BAND_STRIDE];
    for (int k = 0; k < nb; ++k) {
        const int b = cfg.k_to_i[k];
        const float conj = conjugated(cfg, k);
        for (int m = 0; m < 4; ++m) {
            cur[m][0][k] = st->h_prev[m][b][0];
            cur[m][1][k] = conj * st->h_prev[m][b][1];
        }
    }
    for (int e = 0; e < data->num_env; ++e) {
        const int start = data->border_position[e] + 1;
        const int stop = data->border_position[e + 1];
        const float width = 1.0f / float(stop - start + 1);
        float step[4][2][PS_BAND_STRIDE];
        for (int k = 0; k < nb; ++k) {
            const int b = cfg.k_to_i[k];
            const float conj = conjugated(cfg, k);
            for (int m = 0; m < 4; ++m) {
                step[m][0][k] = (h[e][m][b][0] - cur[m][0][k]) * width;
                step[m][1][k] = (conj * h[e][m][b][1] - cur[m][1][k]) * width;
            }
        }
        for (int n = start; n <= stop && n < slots; ++n) {
            const float t = float(n - start + 1);
            const float* __restrict sr = st->s_re[PS_DELAY_HISTORY + n];
            const float* __restrict si = st->s_im[PS_DELAY_HISTORY + n];
            float* __restrict dr = st->d_re[n];
            float* __restrict di = st->d_im[n];
            float* __restrict lr = st->l_re[n];
            float* __restrict li = st->l_im[n];
            if (!complex_h) {
                for (int k = 0; k < nb; ++k) {
                    const float h11 = cur[0][0][k] + t * step[0][0][k];
                    const float h12 = cur[1][0][k] + t * step[1][0][k];
                    const float h21 = cur[2][0][k] + t * step[2][0][k];
                    const float h22 = cur[3][0][k] + t * step[3][0][k];
                    const float a = sr[k], b = si[k], c = dr[k], d = di[k];
                    lr[k] = h11 * a + h21 * c;
                    li[k] = h11 * b + h21 * d;
                    dr[k] = h12 * a + h22 * c;
                    di[k] = h12 * b + h22 * d;
                }
            } else {
                for (int k = 0; k < nb; ++k) {
                    const float h11r = cur[0][0][k] + t * step[0][0][k];
                    const float h12r = cur[1][0][k] + t * step[1][0][k];
                    const float h21r = cur[2][0][k] + t * step[2][0][k];
                    const float h22r = cur[3][0][k] + t * step[3][0][k];
                    const float h11i = cur[0][1][k] + t * step[0][1][k];
                    const float h12i = cur[1][1][k] + t * step[1][1][k];
                    const float h21i = cur[2][1][k] + t * step[2][1][k];
                    const float h22i = cur[3][1][k] + t * step[3][1][k];
                    const float a = sr[k], b = si[k], c = dr[k], d = di[k];
                    lr[k] = h11r * a - h11i * b + h21r * c - h21i * d;
                    li[k] = h11r * b + h11i * a + h21r * d + h21i * c;
                    dr[k] = h12r * a - h12i * b + h22r * c - h22i * d;
                    di[k] = h12r * b + h12i * a + h22r * d + h22i * c;
                }
            }
        }
        for (int k = 0; k < nb; ++k) {
            const int b = cfg.k_to_i[k];
            const float conj = conjugated(cfg, k);
            for (int m = 0; m < 4; ++m) {
                cur[m][0][k] = h[e][m][b][0];
                cur[m][1][k] = conj * h[e][m][b][1];
            }
        }
    }
    const int last = data->num_env - 1;
    std::memcpy(st->h_prev, h[last], sizeof st->h_prev);
}

PS_HOT void hybrid_analysis(const float (*x)[HYBRID_ROWS][2], bool use_34,
                            float (*out_re)[PS_BAND_STRIDE], float (*out_im)[PS_BAND_STRIDE],
                            int num_time_slots)
{
    const Config& cfg = use_34 ? CONFIG_34 : CONFIG_20;
    const int slots = num_time_slots;
    float xr[HYBRID_ROWS], xi[HYBRID_ROWS];
    int split = -1;
    for (int k = 0; k < cfg.hybrid_bands; ++k) {
        const PsHybridBand& band = cfg.layout[k];
        if (band.qmf_band != split) {
            split = band.qmf_band;
            for (int r = 0; r < slots + 2 * PS_HYBRID_LOOKAHEAD; ++r) {
                xr[r] = x[split][r][0];
                xi[r] = x[split][r][1];
            }
        }
        const float(*bank)[PS_HYBRID_TAPS][2] = HYBRID_BANKS[band.bank];
        float yr[PS_MAX_TIME_SLOTS] = {}, yi[PS_MAX_TIME_SLOTS] = {};
        for (int q = 0; q < 16; ++q) {
            if (!(band.outputs & (1u << q))) continue;
            // Slot n + 6 - t sits at row n + 12 - t.
            for (int t = 0; t < PS_HYBRID_TAPS; ++t) {
                const float gr = bank[q][t][0], gi = bank[q][t][1];
                const float* __restrict vr = xr + 2 * PS_HYBRID_LOOKAHEAD - t;
                const float* __restrict vi = xi + 2 * PS_HYBRID_LOOKAHEAD - t;
                for (int n = 0; n < slots; ++n) {
                    yr[n] += gr * vr[n] - gi * vi[n];
                    yi[n] += gr * vi[n] + gi * vr[n];
                }
            }
        }
        for (int n = 0; n < slots; ++n) {
            out_re[n][k] = yr[n];
            out_im[n][k] = yi[n];
        }
    }
}

PS_HOT void apply(PsState* st, const PsData* data, float (*left)[PS_QMF_BANDS][2],
                  float (*right)[PS_QMF_BANDS][2], int num_time_slots, int num_bands)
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
    // Bands k that carry signal (the input is zero above them, and so is the output).
    // Bands above are left as they are; their delay lines start from silence when they
    // carry signal again.
    const int shift = cfg.hybrid_qmf_bands - cfg.hybrid_bands;
    const int top = std::clamp(num_bands - shift, cfg.hybrid_bands, cfg.nr_bands);
    if (top > st->top) {
        for (int r = 0; r < PS_DELAY_HISTORY; ++r) {
            std::fill(st->s_re[r] + st->top, st->s_re[r] + top, 0.0f);
            std::fill(st->s_im[r] + st->top, st->s_im[r] + top, 0.0f);
        }
        const int lo = std::min(int(st->top), PS_ALLPASS_STRIDE);
        const int hi = std::min(top, PS_ALLPASS_STRIDE);
        for (int m = 0; m < PS_ALLPASS_LINKS; ++m) {
            for (int r = 0; r < PS_MAX_LINK_DELAY; ++r) {
                std::fill(st->link_re[m][r] + lo, st->link_re[m][r] + hi, 0.0f);
                std::fill(st->link_im[m][r] + lo, st->link_im[m][r] + hi, 0.0f);
            }
        }
    }
    st->top = uint8_t(top);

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
    hybrid_analysis(x, use_34, st->s_re + PS_DELAY_HISTORY, st->s_im + PS_DELAY_HISTORY, slots);
    for (int n = 0; n < slots; ++n) {
        float* __restrict sr = st->s_re[PS_DELAY_HISTORY + n];
        float* __restrict si = st->s_im[PS_DELAY_HISTORY + n];
        const float(*row)[2] = left[n];
        int k = cfg.hybrid_bands;
        for (; k + 4 <= top; k += 4) {
            const __m128 a = _mm_loadu_ps(row[k + shift]), b = _mm_loadu_ps(row[k + shift + 2]);
            _mm_storeu_ps(sr + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(si + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
        for (; k < top; ++k) {
            sr[k] = row[k + shift][0];
            si[k] = row[k + shift][1];
        }
    }

    decorrelate(st, cfg, use_34, slots, top);
    mix(st, data, cfg, slots, top);

    // Hybrid synthesis: the hybrid bands of a QMF band summed back into it.
    for (int n = 0; n < slots; ++n) {
        float(*lo)[2] = left[n];
        float(*ro)[2] = right[n];
        for (int b = 0; b < cfg.hybrid_qmf_bands; ++b) {
            lo[b][0] = lo[b][1] = 0.0f;
            ro[b][0] = ro[b][1] = 0.0f;
        }
        const float* lr = st->l_re[n];
        const float* li = st->l_im[n];
        const float* rr = st->d_re[n];
        const float* ri = st->d_im[n];
        for (int k = 0; k < cfg.hybrid_bands; ++k) {
            const int b = cfg.layout[k].qmf_band;
            lo[b][0] += lr[k];
            lo[b][1] += li[k];
            ro[b][0] += rr[k];
            ro[b][1] += ri[k];
        }
        int k = cfg.hybrid_bands;
        for (; k + 4 <= top; k += 4) {
            const __m128 l_re = _mm_loadu_ps(lr + k), l_im = _mm_loadu_ps(li + k);
            const __m128 r_re = _mm_loadu_ps(rr + k), r_im = _mm_loadu_ps(ri + k);
            _mm_storeu_ps(lo[k + shift], _mm_unpacklo_ps(l_re, l_im));
            _mm_storeu_ps(lo[k + shift + 2], _mm_unpackhi_ps(l_re, l_im));
            _mm_storeu_ps(ro[k + shift], _mm_unpacklo_ps(r_re, r_im));
            _mm_storeu_ps(ro[k + shift + 2], _mm_unpackhi_ps(r_re, r_im));
        }
        for (; k < top; ++k) {
            lo[k + shift][0] = lr[k];
            lo[k + shift][1] = li[k];
            ro[k + shift][0] = rr[k];
            ro[k + shift][1] = ri[k];
        }
        for (int b = top + shift; b < PS_QMF_BANDS; ++b) {
            lo[b][0] = lo[b][1] = 0.0f;
            ro[b][0] = ro[b][1] = 0.0f;
        }
    }
    // The input's last slots lead the next frame's delays.
    copy_floats(st->s_re[0], st->s_re[slots], PS_BAND_STRIDE * PS_DELAY_HISTORY);
    copy_floats(st->s_im[0], st->s_im[slots], PS_BAND_STRIDE * PS_DELAY_HISTORY);
}

// The two forms: the same source, so the same operations on every value; only the vector
// width of the loops the compiler vectorises differs (no fused multiply-adds in either).
void apply_sse2(PsState* st, const PsData* data, float (*left)[PS_QMF_BANDS][2],
                float (*right)[PS_QMF_BANDS][2], int num_time_slots, int num_bands)
{
    apply(st, data, left, right, num_time_slots, num_bands);
}

[[gnu::target("avx")]] void apply_avx(PsState* st, const PsData* data,
                                      float (*left)[PS_QMF_BANDS][2],
                                      float (*right)[PS_QMF_BANDS][2], int num_time_slots,
                                      int num_bands)
{
    apply(st, data, left, right, num_time_slots, num_bands);
}

}  // namespace

void ps_state_reset(PsState* state)
{
    std::memset(state, 0, sizeof *state);
    identity_matrix(state->h_prev);
}

void ps_hybrid_analysis(const float (*x)[HYBRID_ROWS][2], bool use_34,
                        float (*out_re)[PS_BAND_STRIDE], float (*out_im)[PS_BAND_STRIDE],
                        int num_time_slots)
{
    hybrid_analysis(x, use_34, out_re, out_im, num_time_slots);
}

void ps_apply_form(bool avx, PsState* st, const PsData* data, float (*left)[PS_QMF_BANDS][2],
                   float (*right)[PS_QMF_BANDS][2], int num_time_slots, int num_bands)
{
    if (avx) {
        apply_avx(st, data, left, right, num_time_slots, num_bands);
    } else {
        apply_sse2(st, data, left, right, num_time_slots, num_bands);
    }
}

void ps_apply(PsState* st, const PsData* data, float (*left)[PS_QMF_BANDS][2],
              float (*right)[PS_QMF_BANDS][2], int num_time_slots, int num_bands)
{
    ps_apply_form(fft_avx_supported(), st, data, left, right, num_time_slots, num_bands);
}
