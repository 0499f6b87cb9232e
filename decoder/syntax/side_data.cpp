// Section data, scale factors, pulse data, TNS data and long-term prediction data of an
// individual channel stream.
#include "decoder/syntax/side_data.h"

#include <ossel/decoder.h>

#include <cstring>

#include "decoder/syntax/huffman.h"

namespace {

// Scale factor codeword indices are differences offset by this value.
constexpr int SF_INDEX_OFFSET = 60;
// The noise energy starts this far below global_gain.
constexpr int NOISE_OFFSET = 90;
// The first noise band carries a 9-bit value offset by this amount instead of a codeword.
constexpr int NOISE_PCM_BITS = 9;
constexpr int NOISE_PCM_OFFSET = 256;
// Codebook 12 exists in no version of the standard.
constexpr uint8_t RESERVED_HCB = 12;

// Sets n bytes at p to value.
inline void fill_bytes(uint8_t* p, uint8_t value, uint32_t n)
{
#if defined(__i386__)
    // 32-bit x86: gcc makes a fill of a variable length a rep stos, whose start-up costs
    // more than the few bands of a section take; stores of 4 bytes (the last two of a
    // length overlapping) instead. On x86-64 gcc makes the loop a call of memset, whose
    // short fills are such stores.
    const uint32_t word = value * 0x01010101u;
    if (n >= 4) {
        for (uint32_t i = 0; i + 4 < n; i += 4) std::memcpy(p + i, &word, 4);
        std::memcpy(p + n - 4, &word, 4);
    } else {
        if (n >= 1) p[0] = value;
        if (n >= 2) std::memcpy(p + n - 2, &word, 2);
    }
#else
    for (uint32_t i = 0; i < n; ++i) p[i] = value;
#endif
}

}  // namespace

namespace {

// read_section_data over a reader that is the caller's local copy: the byte stores into
// ics could alias a reader the caller passed, which would put its position through
// memory at every field.
OsselError read_section_data_local(IcStream* ics, BitReader* r)
{
    const bool short_windows = ics->window_sequence == EIGHT_SHORT_SEQUENCE;
    const uint32_t length_bits = short_windows ? 3 : 5;
    const uint32_t escape = (1u << length_bits) - 1;
    const uint32_t max_sfb = ics->max_sfb;
    const uint32_t groups =
        ics->num_window_groups < MAX_WINDOW_GROUPS ? ics->num_window_groups : MAX_WINDOW_GROUPS;
    ics->noise_used = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        uint32_t k = 0;
        uint32_t i = 0;
        while (k < max_sfb) {
            // Also ends runs of empty sections, which would otherwise never reach max_sfb.
            if (i >= MAX_SECTIONS) return OsselError::SECTION_DATA;
            const uint8_t cb = uint8_t(bitreader_get_bits(r, 4));
            if (cb == NOISE_HCB) ics->noise_used = 1;
            uint32_t length = 0;
            for (;;) {
                const uint32_t increment = bitreader_get_bits(r, length_bits);
                length += increment;
                if (k + length > max_sfb) return OsselError::SECTION_DATA;
                if (increment != escape) break;
            }
            ics->sect_cb[g][i] = cb;
            ics->sect_start[g][i] = uint16_t(k);
            ics->sect_end[g][i] = uint16_t(k + length);
            fill_bytes(&ics->sfb_cb[g][k], cb, length);
            k += length;
            ++i;
        }
        ics->num_sec[g] = uint8_t(i);
    }
    return OsselError::NONE;
}

}  // namespace

OsselError read_section_data(IcStream* ics, BitReader* r)
{
    BitReader local = *r;
    const OsselError error = read_section_data_local(ics, &local);
    *r = local;
    return error;
}

namespace {

// The reads of the scale factor loop: through the bit reader (Checked as in
// decode_scale_factor_codeword) or through a ScaleFactorCache (loads without buffer tests).
inline uint32_t scale_factor_bits(BitReader* r, uint32_t n)
{
    return bitreader_get_bits(r, n);
}
template <bool Checked>
inline int scale_factor_codeword(BitReader* r)
{
    return decode_scale_factor_codeword<Checked>(r);
}
inline uint32_t scale_factor_bits(ScaleFactorCache* c, uint32_t n)
{
    return scale_factor_cache_bits(c, n);
}
template <bool Checked>
inline int scale_factor_codeword(ScaleFactorCache* c)
{
    return decode_scale_factor_codeword(c);
}

// decode_scale_factors over a reader that is the caller's local copy (kept in registers):
// a BitReader (Checked as in decode_scale_factor_codeword) or a ScaleFactorCache.
template <bool Checked, typename Reader>
OsselError decode_scale_factors_local(IcStream* ics, Reader* r)
{
    int scale_factor = ics->global_gain;
    int is_position = 0;
    int noise_energy = ics->global_gain - NOISE_OFFSET;
    bool first_noise = true;
    const uint32_t groups =
        ics->num_window_groups < MAX_WINDOW_GROUPS ? ics->num_window_groups : MAX_WINDOW_GROUPS;
    const uint32_t bands = ics->max_sfb < MAX_SFB ? ics->max_sfb : MAX_SFB;
    for (uint32_t g = 0; g < groups; ++g) {
        for (uint32_t sfb = 0; sfb < bands; ++sfb) {
            const uint8_t cb = ics->sfb_cb[g][sfb];
            if (cb == ZERO_HCB) {
                ics->scale_factors[g][sfb] = 0;
                continue;
            }
            if (cb == RESERVED_HCB) return OsselError::INVALID_CODEBOOK;
            if (cb == NOISE_HCB && first_noise) {
                first_noise = false;
                noise_energy += int(scale_factor_bits(r, NOISE_PCM_BITS)) - NOISE_PCM_OFFSET;
                ics->scale_factors[g][sfb] = int16_t(noise_energy);
                continue;
            }
            const int index = scale_factor_codeword<Checked>(r);
            if (index < 0) return OsselError::SCALEFACTOR_HUFFMAN;
            const int difference = index - SF_INDEX_OFFSET;
            // At most 8 x 51 bands change by at most 60 each, so every running value
            // stays well inside 16 bits.
            int16_t value;
            if (cb == NOISE_HCB) {
                noise_energy += difference;
                value = int16_t(noise_energy);
            } else if (cb == INTENSITY_HCB || cb == INTENSITY_HCB2) {
                is_position += difference;
                value = int16_t(is_position);
            } else {
                scale_factor += difference;
                if (scale_factor < 0) return OsselError::NEGATIVE_SCALEFACTOR;
                value = int16_t(scale_factor);
            }
            ics->scale_factors[g][sfb] = value;
        }
    }
    return OsselError::NONE;
}

}  // namespace

OsselError decode_scale_factors(IcStream* ics, BitReader* r)
{
    BitReader local = *r;
    // Loads without buffer tests where every band's codeword of the longest length, with
    // the noise band's value, leaves them inside the buffer.
    const uint32_t groups =
        ics->num_window_groups < MAX_WINDOW_GROUPS ? ics->num_window_groups : MAX_WINDOW_GROUPS;
    const uint32_t bands = ics->max_sfb < MAX_SFB ? ics->max_sfb : MAX_SFB;
    const uint64_t most_bits =
        uint64_t(groups) * bands * SCALE_FACTOR_LONGEST_BITS + NOISE_PCM_BITS;
    OsselError error;
    // Through a ScaleFactorCache, whose codeword-to-codeword chain is a lookup and a shift
    // (a load at each codeword's bit position makes it a chain of two loads per codeword).
    if (scale_factor_cache_fits(&local, most_bits)) {
        ScaleFactorCache cache = scale_factor_cache_open(&local);
        error = decode_scale_factors_local<false>(ics, &cache);
        scale_factor_cache_close(cache, &local);
    } else {
        error = decode_scale_factors_local<true>(ics, &local);
    }
    *r = local;
    return error;
}

void read_pulse_data(PulseInfo* pul, BitReader* r)
{
    pul->number_pulse = uint8_t(bitreader_get_bits(r, 2));
    pul->pulse_start_sfb = uint8_t(bitreader_get_bits(r, 6));
    for (uint32_t i = 0; i <= pul->number_pulse; ++i) {
        pul->pulse_offset[i] = uint8_t(bitreader_get_bits(r, 5));
        pul->pulse_amp[i] = uint8_t(bitreader_get_bits(r, 4));
    }
}

OsselError apply_pulses(const IcStream* ics, int16_t* spectrum)
{
    const PulseInfo& pul = ics->pul;
    const uint32_t num_swb = ics->num_swb < MAX_SWB_OFFSETS ? ics->num_swb : MAX_SWB_OFFSETS - 1;
    if (pul.pulse_start_sfb >= num_swb) return OsselError::PULSE_POSITION;
    const uint32_t end = ics->swb_offset[num_swb];
    uint32_t positions[4];
    uint32_t k = ics->swb_offset[pul.pulse_start_sfb];
    // Check every position before changing the spectrum.
    for (uint32_t i = 0; i <= pul.number_pulse && i < 4; ++i) {
        k += pul.pulse_offset[i];
        if (k >= end) return OsselError::PULSE_POSITION;
        positions[i] = k;
    }
    for (uint32_t i = 0; i <= pul.number_pulse && i < 4; ++i) {
        int16_t& value = spectrum[positions[i]];
        value = int16_t(value > 0 ? value + pul.pulse_amp[i] : value - pul.pulse_amp[i]);
    }
    return OsselError::NONE;
}

void read_tns_data(const IcStream* ics, TnsInfo* tns, BitReader* r)
{
    const bool short_windows = ics->window_sequence == EIGHT_SHORT_SEQUENCE;
    const uint32_t n_filt_bits = short_windows ? 1 : 2;
    const uint32_t length_bits = short_windows ? 4 : 6;
    const uint32_t order_bits = short_windows ? 3 : 5;
    const uint32_t windows = ics->num_windows < 8 ? ics->num_windows : 8;
    for (uint32_t w = 0; w < windows; ++w) {
        // Field widths keep n_filt below MAX_TNS_FILTERS and order below MAX_TNS_COEFS.
        tns->n_filt[w] = uint8_t(bitreader_get_bits(r, n_filt_bits));
        if (tns->n_filt[w] == 0) continue;
        tns->coef_res[w] = bitreader_get_bit(r);
        const uint32_t base_bits = tns->coef_res[w] ? 4 : 3;
        for (uint32_t f = 0; f < tns->n_filt[w]; ++f) {
            tns->length[w][f] = uint8_t(bitreader_get_bits(r, length_bits));
            tns->order[w][f] = uint8_t(bitreader_get_bits(r, order_bits));
            if (tns->order[w][f] == 0) continue;
            tns->direction[w][f] = bitreader_get_bit(r);
            tns->coef_compress[w][f] = bitreader_get_bit(r);
            const uint32_t coef_bits = base_bits - tns->coef_compress[w][f];
            for (uint32_t i = 0; i < tns->order[w][f]; ++i) {
                tns->coef[w][f][i] = uint8_t(bitreader_get_bits(r, coef_bits));
            }
        }
    }
}

void read_ltp_data(const IcStream* ics, LtpInfo* ltp, BitReader* r, OsselObjectType object_type)
{
    if (object_type == OsselObjectType::LD) {
        ltp->ltp_lag_update = bitreader_get_bit(r);
        if (ltp->ltp_lag_update) ltp->ltp_lag = uint16_t(bitreader_get_bits(r, 10));
    } else {
        ltp->ltp_lag = uint16_t(bitreader_get_bits(r, 11));
    }
    ltp->ltp_coef = uint8_t(bitreader_get_bits(r, 3));
    ltp->last_band = ics->max_sfb < MAX_LTP_SFB ? ics->max_sfb : MAX_LTP_SFB;
    for (uint32_t sfb = 0; sfb < ltp->last_band; ++sfb) {
        ltp->ltp_long_used[sfb] = bitreader_get_bit(r);
    }
}
