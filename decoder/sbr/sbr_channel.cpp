// One channel's SBR frame: delta decoding and dequantisation of the parsed values, then
// analysis, high band generation and adjustment, and synthesis at twice the core rate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "decoder/dsp/exp2_table.h"
#include "decoder/dsp/float_copy.h"
#include "decoder/sbr/sbr_dsp.h"

namespace {

// Dequantised values come from 2^x; x outside this range means corrupt data (the
// largest coded envelope gives 2^69).
constexpr float MAX_EXPONENT = 80.0f;

// Every x here is a multiple of 1/2 (levels of halves or whole steps), so after the clamp
// the half-step table holds its value.
float pow2(float x, const float* exp2_table)
{
    return exp2_half(std::clamp(x, -MAX_EXPONENT, MAX_EXPONENT), exp2_table);
}

// Resolves the deltas of one channel's envelopes and noise floors in place.
bool resolve_deltas(SbrChannelData* d, SbrChannel* c, const SbrFrequencyTables& t, bool reset)
{
    if (reset) {
        std::memset(c->env_prev, 0, sizeof c->env_prev);
        std::memset(c->noise_prev, 0, sizeof c->noise_prev);
        c->freq_res_prev = d->freq_res[0];
    }
    for (int e = 0; e < d->num_env; ++e) {
        const bool res = d->freq_res[e] != 0;
        const int bands = res ? t.n_high : t.n_low;
        int16_t* v = d->env[e];
        if (d->df_env[e] == 0) {
            for (int k = 1; k < bands; ++k) v[k] = int16_t(v[k] + v[k - 1]);
        } else {
            const int16_t* prev = e == 0 ? c->env_prev : d->env[e - 1];
            const bool prev_res = e == 0 ? c->freq_res_prev != 0 : d->freq_res[e - 1] != 0;
            for (int k = 0; k < bands; ++k) {
                int i = k;
                if (res && !prev_res) {
                    // Low band holding high band k.
                    i = 0;
                    while (i + 1 < t.n_low && t.f_low[i + 1] <= t.f_high[k]) ++i;
                } else if (!res && prev_res) {
                    i = 0;
                    while (i < t.n_high && t.f_high[i] != t.f_low[k]) ++i;
                    if (i >= t.n_high) i = t.n_high - 1;
                }
                v[k] = int16_t(v[k] + prev[i]);
            }
        }
        for (int k = 0; k < bands; ++k) {
            if (v[k] < -128 || v[k] > 255) return false;
        }
    }
    for (int q = 0; q < d->num_noise; ++q) {
        int16_t* v = d->noise[q];
        const int16_t* prev = q == 0 ? c->noise_prev : d->noise[q - 1];
        for (int k = 0; k < t.n_q; ++k) {
            if (d->df_noise[q] == 0) {
                if (k > 0) v[k] = int16_t(v[k] + v[k - 1]);
            } else {
                v[k] = int16_t(v[k] + prev[k]);
            }
            if (v[k] < -128 || v[k] > 255) return false;
        }
    }
    const int last = d->num_env - 1;
    std::memcpy(c->env_prev, d->env[last], sizeof c->env_prev);
    c->freq_res_prev = d->freq_res[last];
    std::memcpy(c->noise_prev, d->noise[d->num_noise - 1], sizeof c->noise_prev);
    return true;
}

}  // namespace

void sbr_channel_reset(SbrChannel* c)
{
    std::memset(c, 0, sizeof *c);
}

void sbr_channel_restart(SbrChannel* c)
{
    int16_t env_prev[SBR_BANDS];
    int16_t noise_prev[SBR_MAX_NOISE_BANDS];
    std::memcpy(env_prev, c->env_prev, sizeof env_prev);
    std::memcpy(noise_prev, c->noise_prev, sizeof noise_prev);
    const uint8_t freq_res_prev = c->freq_res_prev;
    const uint8_t had_data = c->had_data;
    sbr_channel_reset(c);
    std::memcpy(c->env_prev, env_prev, sizeof env_prev);
    std::memcpy(c->noise_prev, noise_prev, sizeof noise_prev);
    c->freq_res_prev = freq_res_prev;
    c->had_data = had_data;
}

void sbr_decode_element(SbrElement* element, SbrChannel* const* channels)
{
    const SbrFrequencyTables& t = element->tables;
    const float* exp2_table = exp2_half_table();
    const bool reset = element->reset != 0;
    for (int ch = 0; ch < element->channels; ++ch) {
        // After a frame without data, time deltas have nothing to refer to but zeros.
        if (!resolve_deltas(&element->data[ch], channels[ch], t,
                            reset || !channels[ch]->had_data)) {
            element->frame_valid = 0;
            return;
        }
    }
    for (int ch = 0; ch < element->channels; ++ch) {
        const SbrChannelData& d = element->data[ch];
        SbrChannel* c = channels[ch];
        const float a = d.amp_res ? 1.0f : 2.0f;
        for (int e = 0; e < d.num_env; ++e) {
            const int bands = d.freq_res[e] ? t.n_high : t.n_low;
            for (int k = 0; k < bands; ++k) {
                if (element->bs_coupling) {
                    const SbrChannelData& l = element->data[0];
                    const SbrChannelData& r = element->data[1];
                    const float pan = l.amp_res ? 12.0f : 24.0f;
                    const float level = 64.0f * pow2(float(l.env[e][k]) / a + 1, exp2_table);
                    const float balance = (float(r.env[e][k]) - pan) / a;
                    c->e_orig[e][k] = level / (1 + pow2(ch == 0 ? -balance : balance, exp2_table));
                } else {
                    c->e_orig[e][k] = 64.0f * pow2(float(d.env[e][k]) / a, exp2_table);
                }
            }
        }
        for (int q = 0; q < d.num_noise; ++q) {
            for (int k = 0; k < t.n_q; ++k) {
                if (element->bs_coupling) {
                    const float level =
                        pow2(6.0f - float(element->data[0].noise[q][k]) + 1, exp2_table);
                    const float balance = float(element->data[1].noise[q][k]) - 12.0f;
                    c->q_orig[q][k] = level / (1 + pow2(ch == 0 ? -balance : balance, exp2_table));
                } else {
                    c->q_orig[q][k] = pow2(6.0f - float(d.noise[q][k]), exp2_table);
                }
            }
        }
    }
}

namespace {

// Analysis, high band generation and adjustment of one channel's frame; returns the end of
// the slots the frame's envelopes wrote (buffer slots) and sets the frame's band range.
int prepare_frame(SbrChannel* c, SbrScratch* s, const SbrElement* element, int ch,
                  const float* core, int* kx_out, int* bands_out)
{
    // The previous frame's last low band slots lead this frame's.
    copy_floats(&c->x_low[0][0].re, &c->x_low[SBR_SLOTS][0].re,
                2 * int(std::size(c->x_low[0])) * SBR_HF_GEN);
    sbr_qmf_analysis(c, s, core);

    const bool valid = element != nullptr && element->frame_valid;
    int kx = 32, bands = 32;
    int written_to = SBR_BUFFER_SLOTS;
    if (element != nullptr && element->header_seen) {
        kx = element->tables.kx;
        bands = kx + element->tables.m;
    }
    if (valid) {
        const SbrChannelData& d = element->data[ch];
        const int first = SBR_RATE * d.t_env[0] + SBR_HF_ADJ;
        written_to = SBR_RATE * d.t_env[d.num_env] + SBR_HF_ADJ;
        for (int i = c->y_valid_from; i < first; ++i) std::memset(c->y[i], 0, sizeof c->y[i]);
        sbr_hf_generate(c, s, element->tables, d, element->reset != 0);
        sbr_hf_adjust(c, s, *element, d);
    } else {
        for (int i = c->y_valid_from; i < SBR_BUFFER_SLOTS; ++i) {
            std::memset(c->y[i], 0, sizeof c->y[i]);
        }
        c->smoothing_primed = 0;
    }
    c->had_data = valid ? 1 : 0;
    *kx_out = kx;
    *bands_out = bands;
    return written_to;
}

// The high band past this frame's slots leads the next frame's.
void finish_frame(SbrChannel* c, int written_to)
{
    copy_floats(&c->y[0][0].re, &c->y[SBR_SLOTS][0].re, 2 * SBR_BANDS * SBR_HF_GEN);
    c->y_valid_from = uint8_t(std::max(0, written_to - SBR_SLOTS));
}

}  // namespace

void sbr_process_channel(SbrChannel* c, SbrScratch* s, const SbrElement* element, int ch,
                         const float* core, float* out)
{
    int kx = 0, bands = 0;
    const int written_to = prepare_frame(c, s, element, ch, core, &kx, &bands);
    float(*x)[SBR_BANDS][2] = s->synthesis_in;
    for (int l = 0; l < SBR_SLOTS; ++l) {
        const int i = l + SBR_HF_ADJ;
        copy_floats(x[l][0], &c->x_low[i][0].re, 2 * kx);
        copy_floats(x[l][kx], &c->y[i][kx].re, 2 * (bands - kx));
    }
    sbr_qmf_synthesis(c, s, x, SBR_SLOTS, bands, out);
    finish_frame(c, written_to);
}

void sbr_process_channel_ps(SbrChannel* c, SbrChannel* right, SbrScratch* s,
                            const SbrElement* element, SbrPs* ps, const float* core,
                            float* out_left, float* out_right)
{
    int kx = 0, bands = 0;
    const int written_to = prepare_frame(c, s, element, 0, core, &kx, &bands);
    // The frame's QMF matrix, and the first slots of the next frame's low band that the
    // hybrid analysis looks ahead to (the low band buffer holds them already).
    for (int l = 0; l < SBR_SLOTS + PS_HYBRID_LOOKAHEAD; ++l) {
        const int i = l + SBR_HF_ADJ;
        float(*row)[2] = ps->left[l];
        copy_floats(row[0], &c->x_low[i][0].re, 2 * kx);
        copy_floats(row[kx], &c->y[i][kx].re, 2 * (bands - kx));
        clear_floats(row[bands], 2 * (SBR_BANDS - bands));
    }
    ps_apply(&ps->state, &ps->data, ps->left, ps->right, SBR_SLOTS, bands);
    sbr_qmf_synthesis(c, s, ps->left, SBR_SLOTS, bands, out_left);
    sbr_qmf_synthesis(right, s, ps->right, SBR_SLOTS, bands, out_right);
    finish_frame(c, written_to);
}
