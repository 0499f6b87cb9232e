// The frequency band tables of an SBR header: master table (linear or log-warped, in one
// or two regions), high and low resolution tables, noise floor and limiter tables, and the
// patches that copy the low band upwards; each with the checks that keep them inside the
// 64-band bank.
#include <algorithm>
#include <cmath>

#include "decoder/sbr/sbr.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

// Halves round up (2.5 gives 3, and -2.5 gives -2), unlike std::round, which moves them away from
// zero.
int nint(double x)
{
    return int(std::floor(x + 0.5));
}

// Rate group of the start frequency offsets; -1 for rates without SBR.
int rate_group(uint32_t fs)
{
    switch (fs) {
        case 16000:
            return 0;
        case 22050:
            return 1;
        case 24000:
            return 2;
        case 32000:
            return 3;
        case 44100:
        case 48000:
        case 64000:
            return 4;
        default:
            // The one open-ended case: any rate above 64000 shares group 5, while unlisted rates
            // below it, such as 12000, give -1 and make sbr_derive_tables fail.
            return fs > 64000 ? 5 : -1;
    }
}

// Band widths of num_bands log-spaced bands from a to b, sorted ascending.
void log_widths(int* dk, int num_bands, int a, int b)
{
    // The edges are rounded rather than the widths, so the widths add up to exactly b - a, and
    // sorting keeps that sum. From 10 to 20 in two bands the middle edge is 14.14, rounded to 14,
    // giving widths 4 and 6. A narrow range can give zero widths, which master_table rejects.
    const double ratio = double(b) / a;
    int prev = a;
    for (int k = 0; k < num_bands; ++k) {
        const int next = nint(a * std::pow(ratio, double(k + 1) / num_bands));
        dk[k] = next - prev;
        prev = next;
    }
    std::sort(dk, dk + num_bands);
}

bool master_table(SbrFrequencyTables* t, const SbrHeader& h)
{
    // Needs k0 and k2 already stored in t, with 0 < k0 < k2.
    const int k0 = t->k0, k2 = t->k2;
    int n = 0;
    if (h.bs_freq_scale == 0) {
        const int dk = h.bs_alter_scale ? 2 : 1;
        const int num_bands = h.bs_alter_scale ? 2 * nint((k2 - k0) / 4.0) : 2 * ((k2 - k0) / 2);
        if (num_bands <= 0 || num_bands > SBR_BANDS) return false;
        int widths[SBR_BANDS];
        for (int k = 0; k < num_bands; ++k) widths[k] = dk;
        // The even band count may miss k2. An excess is taken from the lowest bands and a
        // shortfall is added to the highest, one subband each, so widths stay ascending. With dk
        // 2, k0 10 and k2 23, six bands end at 22, diff is 1 and the last band grows to 3.
        int diff = k2 - (k0 + num_bands * dk);
        if (diff != 0) {
            const int incr = diff < 0 ? 1 : -1;
            int k = diff < 0 ? 0 : num_bands - 1;
            while (diff != 0) {
                if (k < 0 || k >= num_bands) return false;
                widths[k] -= incr;
                k += incr;
                diff += incr;
            }
        }
        t->f_master[0] = uint8_t(k0);
        for (int k = 1; k <= num_bands; ++k) {
            if (widths[k - 1] <= 0) return false;
            t->f_master[k] = uint8_t(t->f_master[k - 1] + widths[k - 1]);
        }
        n = num_bands;
    } else {
        static const int bands_per_octave[3] = {12, 10, 8};
        const int bands = bands_per_octave[h.bs_freq_scale - 1];
        const double warp = h.bs_alter_scale ? 1.3 : 1.0;
        // A wide range is split one octave above k0, so that the upper region can have fewer bands
        // per octave through warp.
        const bool two_regions = double(k2) / k0 > 2.2449;
        const int k1 = two_regions ? 2 * k0 : k2;
        const int num_bands0 = 2 * nint(bands * std::log2(double(k1) / k0) / 2.0);
        if (num_bands0 <= 0 || num_bands0 > SBR_BANDS) return false;
        int dk0[SBR_BANDS];
        log_widths(dk0, num_bands0, k0, k1);
        // The widths are sorted, so testing the first one covers them all.
        if (dk0[0] <= 0) return false;
        t->f_master[0] = uint8_t(k0);
        for (int k = 1; k <= num_bands0; ++k)
            t->f_master[k] = uint8_t(t->f_master[k - 1] + dk0[k - 1]);
        n = num_bands0;
        if (two_regions) {
            const int num_bands1 = 2 * nint(bands * std::log2(double(k2) / k1) / (2.0 * warp));
            if (num_bands1 <= 0 || num_bands0 + num_bands1 > SBR_BANDS) return false;
            int dk1[SBR_BANDS];
            log_widths(dk1, num_bands1, k1, k2);
            const int max_dk0 = dk0[num_bands0 - 1];
            // Bands must not get narrower across the region border. The widest upper band gives to
            // the narrowest, so the sum still ends at k2: with max_dk0 3, widths 2 3 4 5 become 3
            // 3 4 4. If the giver shrinks to nothing, the test after the sort catches it.
            if (dk1[0] < max_dk0) {
                const int change = max_dk0 - dk1[0];
                dk1[0] += change;
                dk1[num_bands1 - 1] -= change;
                std::sort(dk1, dk1 + num_bands1);
            }
            if (dk1[0] <= 0) return false;
            for (int k = 1; k <= num_bands1; ++k) {
                t->f_master[n + k] = uint8_t(t->f_master[n + k - 1] + dk1[k - 1]);
            }
            n += num_bands1;
        }
    }
    t->n_master = uint8_t(n);
    return t->f_master[n] <= SBR_BANDS;
}

bool is_patch_border(const SbrFrequencyTables* t, int k)
{
    int border = t->kx;
    if (k == border) return true;
    for (int p = 0; p < t->num_patches; ++p) {
        border += t->patch_num_subbands[p];
        if (k == border) return true;
    }
    return false;
}

bool patches(SbrFrequencyTables* t, uint32_t fs)
{
    const int k0 = t->k0, kx = t->kx, m = t->m;
    // The subband nearest 16 kHz, since a subband is fs / 128 wide: 43 at 48000.
    const int goal_sb = nint(2.048e6 / fs);
    int k;
    if (goal_sb < kx + m) {
        k = 0;
        for (int i = 0; t->f_master[i] < goal_sb; ++i) k = i + 1;
    } else {
        k = t->n_master;
    }
    int msb = k0, usb = kx, num = 0, sb = 0;
    // Each step either adds a patch or moves on; the bound stops corrupt tables.
    for (int guard = 0; guard < 64; ++guard) {
        int j = k;
        sb = t->f_master[j];
        // odd is 1 when sb and k0 differ in parity. Subtracting it from the source start makes
        // each patch shift its bands by an even distance.
        int odd = (sb - 2 + k0) % 2;
        // Steps down to the highest master edge the source range can fill. With k0 = kx = 12, the
        // limit is 23, so master edges 20, 22, 24 give sb 22: ten bands copied from 2..11. The
        // next patch may then reach up to 33.
        while (sb > k0 - 1 + msb - odd) {
            if (j == 0) return false;
            --j;
            sb = t->f_master[j];
            odd = (sb - 2 + k0) % 2;
        }
        const int width = std::max(sb - usb, 0);
        if (width > 0) {
            if (num >= SBR_MAX_PATCHES) return false;
            t->patch_num_subbands[num] = uint8_t(width);
            const int start = k0 - odd - width;
            if (start < 0) return false;
            t->patch_start_subband[num] = uint8_t(start);
            usb = sb;
            msb = sb;
            ++num;
        } else {
            msb = kx;
        }
        // Once within two subbands of the goal edge, aim for the top of the table.
        if (t->f_master[k] - sb < 3) k = t->n_master;
        if (sb == kx + m) break;
        if (guard == 63) return false;
    }
    // A last patch under three subbands is dropped, leaving the bands above it without a source.
    if (num > 1 && t->patch_num_subbands[num - 1] < 3) --num;
    if (num == 0 || num > 5) return false;
    t->num_patches = uint8_t(num);
    return true;
}

void limiter_table(SbrFrequencyTables* t, const SbrHeader& h)
{
    if (h.bs_limiter_bands == 0) {
        t->f_lim[0] = t->f_low[0];
        t->f_lim[1] = t->f_low[t->n_low];
        t->n_lim = 1;
        return;
    }
    static const double lim_bands[3] = {1.2, 2.0, 3.0};
    const double bands = lim_bands[h.bs_limiter_bands - 1];
    int table[SBR_BANDS + SBR_MAX_PATCHES + 1];
    int n = 0;
    for (int i = 0; i <= t->n_low; ++i) table[n++] = t->f_low[i];
    int border = t->kx;
    // Inner patch borders join the low resolution edges, so a limiter band need not straddle two
    // patches. Edges that coincide appear twice until the loop below removes one.
    for (int p = 0; p + 1 < t->num_patches; ++p) {
        border += t->patch_num_subbands[p];
        table[n++] = border;
    }
    std::sort(table, table + n);
    int count = n - 1;  // limiter bands
    int k = 1;
    while (k <= count) {
        const double octaves = std::log2(double(table[k]) / table[k - 1]);
        // Merges edges closer than 0.49 / bands octaves. With 2 bands per octave, 20 and 23 (0.40)
        // merge but 20 and 24 (0.53) stay. A patch border is kept in preference to an ordinary
        // edge, and two different borders both stay. After a removal k stays put, to test the edge
        // that moved into its place.
        if (octaves * bands < 0.49) {
            int remove;
            if (table[k] == table[k - 1] || !is_patch_border(t, table[k])) {
                remove = k;
            } else if (!is_patch_border(t, table[k - 1])) {
                remove = k - 1;
            } else {
                ++k;
                continue;
            }
            for (int i = remove; i < count; ++i) table[i] = table[i + 1];
            --count;
            continue;
        }
        ++k;
    }
    for (int i = 0; i <= count; ++i) t->f_lim[i] = uint8_t(table[i]);
    t->n_lim = uint8_t(count);
}

}  // namespace

// Fills t step by step, each step reading what earlier ones stored. On false, t is left partly
// overwritten and must not be used.
bool sbr_derive_tables(SbrFrequencyTables* t, const SbrHeader& h, uint32_t fs)
{
    const int group = rate_group(fs);
    if (group < 0) return false;
    // Lowest start and stop bands: 3/4/5 kHz and 6/8/10 kHz by output rate.
    const double start_hz = fs < 32000 ? 3000 : fs < 64000 ? 4000 : 5000;
    const double stop_hz = 2 * start_hz;
    const int start_min = nint(start_hz * 128 / fs);
    const int stop_min = nint(stop_hz * 128 / fs);
    const int k0 = start_min + sbr_start_freq_offset[group][h.bs_start_freq];
    int k2;
    if (h.bs_stop_freq < 14) {
        int dk[13];
        log_widths(dk, 13, stop_min, 64);
        k2 = stop_min;
        // The widths are ascending, so stop positions lie closer together at the low end; index 0
        // gives stop_min itself.
        for (int i = 0; i < h.bs_stop_freq; ++i) k2 += dk[i];
        k2 = std::min(64, k2);
    } else {
        k2 = std::min(64, (h.bs_stop_freq == 14 ? 2 : 3) * k0);
    }
    if (k0 <= 0 || k2 <= k0) return false;
    // The widest high bands the bank allows at each rate.
    const int max_span = fs <= 32000 ? 48 : fs == 44100 ? 35 : 32;
    if (k2 - k0 > max_span) return false;
    t->k0 = uint8_t(k0);
    t->k2 = uint8_t(k2);
    if (!master_table(t, h)) return false;
    // The crossover drops that many master bands from the bottom; at least one must remain.
    if (h.bs_xover_band >= t->n_master) return false;
    t->n_high = uint8_t(t->n_master - h.bs_xover_band);
    for (int k = 0; k <= t->n_high; ++k) t->f_high[k] = t->f_master[k + h.bs_xover_band];
    t->kx = t->f_high[0];
    t->m = uint8_t(t->f_high[t->n_high] - t->kx);
    // kx may not pass 32, the number of low bands the analysis delivers.
    if (t->kx > 32 || t->m == 0 || t->kx + t->m > SBR_BANDS) return false;
    t->n_low = uint8_t(t->n_high / 2 + (t->n_high & 1));
    t->f_low[0] = t->f_high[0];
    // Takes every second high edge; with an odd count the first low band holds a single high band.
    // For n_high 5 the edges are f_high[0], [1], [3], [5]. Each low edge is thus also a high edge,
    // which resolve_deltas relies on when it searches f_high for f_low[k].
    for (int k = 1; k <= t->n_low; ++k) t->f_low[k] = t->f_high[2 * k - (t->n_high & 1)];
    int n_q = 1;
    if (h.bs_noise_bands > 0) {
        n_q = std::max(1, nint(h.bs_noise_bands * std::log2(double(k2) / t->kx)));
    }
    if (n_q > SBR_MAX_NOISE_BANDS) return false;
    t->n_q = uint8_t(n_q);
    int i = 0;
    t->f_noise[0] = t->f_low[0];
    for (int k = 1; k <= n_q; ++k) {
        // Shares the low bands out as evenly as integers allow, with the last step taking all that
        // remain: 7 low bands in 3 noise bands end at 2, 4 and 7.
        i += (t->n_low - i) / (n_q + 1 - k);
        t->f_noise[k] = t->f_low[i];
    }
    // The patches must come before the limiter table, which uses their borders.
    if (!patches(t, fs)) return false;
    limiter_table(t, h);
    return true;
}
