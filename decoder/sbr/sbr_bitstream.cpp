// Reader of SBR payloads: sbr_extension_data with its CRC, sbr_header, and sbr_data of
// single and pair elements (grid, delta directions, inverse filtering modes, envelopes,
// noise floors, sinusoids, extended data). Values are checked against the tables of the
// element's header; any fault marks the frame's data invalid.
#include <cstring>

#include "decoder/sbr/sbr.h"
#include "decoder/sbr/sbr_tables.h"

namespace {

// CRC of EXT_SBR_DATA_CRC payloads: 10 bits, generator x^10 + x^9 + x^5 + x^4 + x + 1.
constexpr uint32_t SBR_CRC_POLY = 0x233;
constexpr uint32_t SBR_CRC_BITS = 10;

// A reader bounded to the payload: reads past its end give zeros and set overrun.
struct Payload {
    BitReader* r;
    size_t end;  // bit position one past the payload
    bool overrun;
};

// Once a read has failed the position stays at the end, so later reads of one or more bits fail
// too. Callers can therefore read a run of fields and test overrun once after them.
uint32_t get(Payload* p, uint32_t n)
{
    if (p->r->bit + n > p->end) {
        p->overrun = true;
        p->r->bit = p->end;
        return 0;
    }
    return bitreader_get_bits(p->r, n);
}

// Decodes one value of table t; false on a codeword that runs past the payload.
bool huffman(Payload* p, SbrHuffmanTable t, int* value)
{
    const SbrHuffman& h = sbr_huffman_tables[t];
    int node = 0;
    // Codewords are at most 20 bits long.
    for (int depth = 0; depth < 24; ++depth) {
        // A child of 0 or more is the next node. A negative one is a leaf holding the value
        // shifted by lav, so that it stays below zero: with a lav of 12, child -1 gives -12 and
        // child -13 gives 0.
        const int child = h.nodes[node][get(p, 1)];
        if (p->overrun) return false;
        if (child < 0) {
            *value = -child - 1 - h.lav;
            return true;
        }
        node = child;
    }
    // No leaf within 24 steps counts as corrupt data, which also bounds the walk.
    return false;
}

// Feeds the bits in stream order into a 10-bit register that starts at zero. It works on a copy of
// the reader, so the caller's position does not move.
uint32_t crc10(const BitReader* start, uint32_t bits)
{
    BitReader r = *start;
    uint32_t crc = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = bitreader_get_bit(&r);
        // The bit about to be shifted out is combined with the incoming one. From a register of 0,
        // a first bit of 1 gives 0x233 and a first bit of 0 leaves it at 0.
        const uint32_t top = (crc >> (SBR_CRC_BITS - 1)) & 1;
        crc = (crc << 1) & ((1u << SBR_CRC_BITS) - 1);
        if (top ^ bit) crc ^= SBR_CRC_POLY;
    }
    return crc;
}

// Fills the header without reporting a fault; the caller must test overrun before using it.
void read_header(Payload* p, SbrHeader* h)
{
    h->bs_amp_res = uint8_t(get(p, 1));
    h->bs_start_freq = uint8_t(get(p, 4));
    h->bs_stop_freq = uint8_t(get(p, 4));
    h->bs_xover_band = uint8_t(get(p, 3));
    get(p, 2);  // bs_reserved
    // Both flags come before either optional group, so they are read together ahead of the fields
    // they announce.
    const uint32_t extra_1 = get(p, 1);
    const uint32_t extra_2 = get(p, 1);
    // Absent groups take their defaults.
    h->bs_freq_scale = 2;
    h->bs_alter_scale = 1;
    h->bs_noise_bands = 2;
    h->bs_limiter_bands = 2;
    h->bs_limiter_gains = 2;
    h->bs_interpol_freq = 1;
    h->bs_smoothing_mode = 1;
    if (extra_1) {
        h->bs_freq_scale = uint8_t(get(p, 2));
        h->bs_alter_scale = uint8_t(get(p, 1));
        h->bs_noise_bands = uint8_t(get(p, 2));
    }
    if (extra_2) {
        h->bs_limiter_bands = uint8_t(get(p, 2));
        h->bs_limiter_gains = uint8_t(get(p, 2));
        h->bs_interpol_freq = uint8_t(get(p, 1));
        h->bs_smoothing_mode = uint8_t(get(p, 1));
    }
}

// Bits of bs_pointer: ceil(log2(num_env + 1)).
uint32_t pointer_bits(uint32_t num_env)
{
    // One envelope needs 1 bit, two or three need 2, four or five need 3.
    uint32_t bits = 0;
    while ((1u << bits) < num_env + 1) ++bits;
    return bits;
}

// Reads the frame's time grid in two stages: the class-specific fields are first reduced to two
// outer borders and lists of relative distances, then borders, transient envelope and noise
// borders are worked out from those. False on a grid that is not strictly increasing or has too
// many envelopes. It has to run before the other channel readers, which loop over num_env and
// num_noise.
bool read_grid(Payload* p, SbrChannelData* d, uint8_t bs_amp_res)
{
    d->frame_class = uint8_t(get(p, 2));
    d->amp_res = bs_amp_res;
    uint32_t abs_lead = 0, abs_trail = SBR_TIME_SLOTS, n_rel_lead = 0, n_rel_trail = 0;
    uint32_t rel_lead[4] = {}, rel_trail[4] = {};
    uint32_t num_env = 1;
    switch (d->frame_class) {
        case FIXFIX: {
            // Gives 1, 2, 4 or 8 envelopes, of which 8 is rejected before anything is stored in
            // freq_res.
            num_env = 1u << get(p, 2);
            if (num_env > 4) return false;
            const uint8_t res = uint8_t(get(p, 1));
            for (uint32_t e = 0; e < num_env; ++e) d->freq_res[e] = res;
            // A single fixed envelope uses the fine amplitude step whatever the header says;
            // read_envelope picks its tables and start value width by this field.
            if (num_env == 1) d->amp_res = 0;
            n_rel_lead = num_env - 1;
            // Equal spacing: four envelopes give distances of 4 and borders 0, 4, 8, 12, 16.
            for (uint32_t i = 0; i < n_rel_lead; ++i) rel_lead[i] = SBR_TIME_SLOTS / num_env;
            d->pointer = 0;
            break;
        }
        case FIXVAR: {
            // The trailing border lies at slot 16 to 19, so the last envelope may reach past the
            // frame's 16 slots.
            abs_trail = get(p, 2) + SBR_TIME_SLOTS;
            n_rel_trail = get(p, 2);
            num_env = n_rel_trail + 1;
            // The 2-bit codes stand for distances of 2, 4, 6 or 8 slots.
            for (uint32_t i = 0; i < n_rel_trail; ++i) rel_trail[i] = 2 * get(p, 2) + 2;
            d->pointer = uint8_t(get(p, pointer_bits(num_env)));
            // In this class the resolutions are coded from the last envelope back to the first,
            // hence the reversed index.
            for (uint32_t e = 0; e < num_env; ++e)
                d->freq_res[num_env - 1 - e] = uint8_t(get(p, 1));
            break;
        }
        case VARFIX: {
            abs_lead = get(p, 2);
            n_rel_lead = get(p, 2);
            num_env = n_rel_lead + 1;
            for (uint32_t i = 0; i < n_rel_lead; ++i) rel_lead[i] = 2 * get(p, 2) + 2;
            d->pointer = uint8_t(get(p, pointer_bits(num_env)));
            for (uint32_t e = 0; e < num_env; ++e) d->freq_res[e] = uint8_t(get(p, 1));
            break;
        }
        default: {  // VARVAR
            abs_lead = get(p, 2);
            abs_trail = get(p, 2) + SBR_TIME_SLOTS;
            n_rel_lead = get(p, 2);
            n_rel_trail = get(p, 2);
            num_env = n_rel_lead + n_rel_trail + 1;
            // The two counts can add up to 7 envelopes, more than the arrays hold, so this test
            // must precede the writes to freq_res.
            if (num_env > SBR_MAX_ENVELOPES) return false;
            for (uint32_t i = 0; i < n_rel_lead; ++i) rel_lead[i] = 2 * get(p, 2) + 2;
            for (uint32_t i = 0; i < n_rel_trail; ++i) rel_trail[i] = 2 * get(p, 2) + 2;
            d->pointer = uint8_t(get(p, pointer_bits(num_env)));
            for (uint32_t e = 0; e < num_env; ++e) d->freq_res[e] = uint8_t(get(p, 1));
            break;
        }
    }
    // The pointer field can hold more than the grid allows: with 4 envelopes it has 3 bits,
    // reaching 7, while the largest valid value is 5.
    if (p->overrun || d->pointer > num_env + 1) return false;
    d->num_env = uint8_t(num_env);
    // Envelope borders: leading ones counted from the start, trailing ones from the end.
    d->t_env[0] = uint8_t(abs_lead);
    d->t_env[num_env] = uint8_t(abs_trail);
    uint32_t border = abs_lead;
    for (uint32_t l = 1; l <= n_rel_lead; ++l) {
        border += rel_lead[l - 1];
        d->t_env[l] = uint8_t(border);
    }
    // Trailing distances are taken off backwards from the end. With abs_trail 18 and distances 2
    // and 4 in a three-envelope FIXVAR grid, t_env becomes 0, 12, 16, 18.
    border = abs_trail;
    for (uint32_t i = 0; i < n_rel_trail; ++i) {
        border -= rel_trail[i];
        d->t_env[num_env - 1 - i] = uint8_t(border);
    }
    // Rejects empty and reversed envelopes, including leading and trailing borders that cross. A
    // trailing border that went below zero has wrapped to a large byte value and fails against its
    // successor.
    for (uint32_t l = 0; l < num_env; ++l) {
        if (d->t_env[l] >= d->t_env[l + 1]) return false;
    }
    // The transient envelope and the middle noise border.
    const uint32_t L = num_env;
    const uint32_t ptr = d->pointer;
    // VARFIX counts the pointer from the front, FIXVAR and VARVAR from the back. With L = 3,
    // pointer 3 in VARFIX gives envelope 2, and pointer 2 in FIXVAR gives envelope 2 as well. In
    // the latter two classes pointer 1 gives l_a = L, the border at the end of the last envelope.
    int l_a = -1;
    uint32_t middle = 0;
    switch (d->frame_class) {
        case FIXFIX:
            middle = L / 2;
            break;
        case VARFIX:
            l_a = ptr > 1 ? int(ptr) - 1 : -1;
            middle = ptr == 0 ? 1 : ptr == 1 ? L - 1 : ptr - 1;
            break;
        default:
            l_a = ptr > 0 ? int(L + 1 - ptr) : -1;
            middle = ptr > 1 ? L + 1 - ptr : L - 1;
            break;
    }
    d->l_a = int8_t(l_a);
    d->num_noise = L > 1 ? 2 : 1;
    d->t_q[0] = d->t_env[0];
    if (d->num_noise == 1) {
        d->t_q[1] = d->t_env[L];
    } else {
        // The middle border must be an inner one, or a noise floor would have no length. With a
        // single envelope middle is not used, so it is checked just here.
        if (middle == 0 || middle >= L) return false;
        d->t_q[1] = d->t_env[middle];
        d->t_q[2] = d->t_env[L];
    }
    return true;
}

// A flag of 1 means coded against the previous values in time, 0 across frequency. An overrun here
// is noticed by read_envelope, which follows.
void read_dtdf(Payload* p, SbrChannelData* d)
{
    for (int e = 0; e < d->num_env; ++e) d->df_env[e] = uint8_t(get(p, 1));
    for (int q = 0; q < d->num_noise; ++q) d->df_noise[q] = uint8_t(get(p, 1));
}

void read_invf(Payload* p, SbrChannelData* d, uint8_t n_q)
{
    for (int i = 0; i < n_q; ++i) d->invf_mode[i] = uint8_t(get(p, 2));
}

// Envelope values as coded: a start value and frequency deltas, or time deltas. balance
// marks the second channel of a coupled pair, whose values step by 2.
bool read_envelope(Payload* p, SbrChannelData* d, const SbrFrequencyTables& t, bool balance)
{
    const bool coarse = d->amp_res != 0;
    SbrHuffmanTable t_table, f_table;
    uint32_t start_bits;
    if (balance) {
        t_table = coarse ? T_HUFFMAN_ENV_BAL_3_0DB : T_HUFFMAN_ENV_BAL_1_5DB;
        f_table = coarse ? F_HUFFMAN_ENV_BAL_3_0DB : F_HUFFMAN_ENV_BAL_1_5DB;
        start_bits = coarse ? 5 : 6;
    } else {
        t_table = coarse ? T_HUFFMAN_ENV_3_0DB : T_HUFFMAN_ENV_1_5DB;
        f_table = coarse ? F_HUFFMAN_ENV_3_0DB : F_HUFFMAN_ENV_1_5DB;
        start_bits = coarse ? 6 : 7;
    }
    // Balance values are coded at half resolution, so start values and deltas are both doubled: a
    // coded 3 is stored as 6.
    const int step = balance ? 2 : 1;
    for (int e = 0; e < d->num_env; ++e) {
        const int bands = d->freq_res[e] ? t.n_high : t.n_low;
        int k = 0;
        // Frequency coding begins with an absolute value, and the bands after it hold deltas. With
        // time coding band 0 is a delta too. The deltas are stored unresolved; sbr_decode_element
        // adds them up later.
        if (d->df_env[e] == 0) {
            d->env[e][0] = int16_t(step * int(get(p, start_bits)));
            k = 1;
        }
        for (; k < bands; ++k) {
            int v;
            if (!huffman(p, d->df_env[e] ? t_table : f_table, &v)) return false;
            d->env[e][k] = int16_t(step * v);
        }
    }
    return !p->overrun;
}

bool read_noise(Payload* p, SbrChannelData* d, const SbrFrequencyTables& t, bool balance)
{
    const SbrHuffmanTable t_table = balance ? T_HUFFMAN_NOISE_BAL_3_0DB : T_HUFFMAN_NOISE_3_0DB;
    // Noise floors have time tables of their own but share the 3 dB envelope tables for frequency
    // deltas. Their start value takes 5 bits in either channel, and amp_res plays no part.
    const SbrHuffmanTable f_table = balance ? F_HUFFMAN_ENV_BAL_3_0DB : F_HUFFMAN_ENV_3_0DB;
    const int step = balance ? 2 : 1;
    for (int q = 0; q < d->num_noise; ++q) {
        int k = 0;
        if (d->df_noise[q] == 0) {
            d->noise[q][0] = int16_t(step * int(get(p, 5)));
            k = 1;
        }
        for (; k < t.n_q; ++k) {
            int v;
            if (!huffman(p, d->df_noise[q] ? t_table : f_table, &v)) return false;
            d->noise[q][k] = int16_t(step * v);
        }
    }
    return !p->overrun;
}

void read_sinusoids(Payload* p, SbrChannelData* d, const SbrFrequencyTables& t)
{
    d->add_harmonic_flag = uint8_t(get(p, 1));
    if (d->add_harmonic_flag) {
        for (int i = 0; i < t.n_high; ++i) d->add_harmonic[i] = uint8_t(get(p, 1));
    } else {
        std::memset(d->add_harmonic, 0, sizeof d->add_harmonic);
    }
}

// bs_extended_data: records where parametric stereo data starts and skips the rest.
void read_extended_data(Payload* p, SbrElement* e)
{
    if (!get(p, 1)) return;  // bs_extended_data
    uint32_t size = get(p, 4);
    if (size == 15) size += get(p, 8);  // bs_esc_count
    uint32_t bits_left = 8 * size;
    // Checked before stop is computed, so the jump at the end cannot leave the payload.
    if (bits_left > p->end - p->r->bit) {
        p->overrun = true;
        return;
    }
    const size_t stop = p->r->bit + bits_left;
    while (bits_left > 7) {
        const uint32_t id = get(p, 2);
        bits_left -= 2;
        if (id == EXTENSION_ID_PS && !e->ps.present) {
            e->ps.present = 1;
            // The copy stands just after the 2-bit id, so the count stored with it excludes those
            // bits: a size of 10 bytes leaves 78.
            e->ps.reader = *p->r;
            e->ps.bits = bits_left;
        }
        // Other extensions, and parametric stereo (read from the recorded position by its
        // own reader), are skipped here.
        bits_left = 0;
    }
    p->r->bit = stop;
}

bool read_data(Payload* p, SbrElement* e)
{
    const SbrFrequencyTables& t = e->tables;
    const uint8_t amp_res = e->header.bs_amp_res;
    SbrChannelData* d0 = &e->data[0];
    SbrChannelData* d1 = &e->data[1];
    // The order of the calls below is the order of the fields in the stream and cannot be changed
    // freely. Within it, the grid precedes the direction flags, which precede the envelopes and
    // noise floors that depend on them.
    if (e->channels == 1) {
        if (get(p, 1)) get(p, 4);  // bs_data_extra, bs_reserved
        e->bs_coupling = 0;
        if (!read_grid(p, d0, amp_res)) return false;
        read_dtdf(p, d0);
        read_invf(p, d0, t.n_q);
        if (!read_envelope(p, d0, t, false)) return false;
        if (!read_noise(p, d0, t, false)) return false;
        read_sinusoids(p, d0, t);
    } else {
        if (get(p, 1)) get(p, 8);  // bs_data_extra, two bs_reserved
        e->bs_coupling = uint8_t(get(p, 1));
        if (e->bs_coupling) {
            // A coupled pair sends one grid and one set of inverse filtering modes. The copy hands
            // the grid, with amp_res, to the second channel, which then reads its own direction
            // flags and its values as balance.
            if (!read_grid(p, d0, amp_res)) return false;
            *d1 = *d0;
            read_dtdf(p, d0);
            read_dtdf(p, d1);
            read_invf(p, d0, t.n_q);
            std::memcpy(d1->invf_mode, d0->invf_mode, sizeof d0->invf_mode);
            if (!read_envelope(p, d0, t, false)) return false;
            if (!read_noise(p, d0, t, false)) return false;
            if (!read_envelope(p, d1, t, true)) return false;
            if (!read_noise(p, d1, t, true)) return false;
        } else {
            if (!read_grid(p, d0, amp_res)) return false;
            if (!read_grid(p, d1, amp_res)) return false;
            read_dtdf(p, d0);
            read_dtdf(p, d1);
            read_invf(p, d0, t.n_q);
            read_invf(p, d1, t.n_q);
            // Without coupling both envelopes come before both noise floors, whereas a coupled
            // pair finishes the first channel's envelope and noise before the second's.
            if (!read_envelope(p, d0, t, false)) return false;
            if (!read_envelope(p, d1, t, false)) return false;
            if (!read_noise(p, d0, t, false)) return false;
            if (!read_noise(p, d1, t, false)) return false;
        }
        read_sinusoids(p, d0, t);
        read_sinusoids(p, d1, t);
    }
    read_extended_data(p, e);
    return !p->overrun;
}

// Compares the fields whose change calls for a channel reset. The limiter band count is left out
// because the caller handles it separately.
bool same_table_fields(const SbrHeader& a, const SbrHeader& b)
{
    return a.bs_start_freq == b.bs_start_freq && a.bs_stop_freq == b.bs_stop_freq &&
           a.bs_xover_band == b.bs_xover_band && a.bs_freq_scale == b.bs_freq_scale &&
           a.bs_alter_scale == b.bs_alter_scale && a.bs_noise_bands == b.bs_noise_bands;
}

// The header (when flagged) and the data; false when the data cannot be used.
bool read_header_and_data(Payload* p, SbrElement* e, uint8_t channels, uint32_t sample_rate)
{
    if (get(p, 1)) {  // bs_header_flag
        SbrHeader header{};
        read_header(p, &header);
        if (p->overrun) return false;
        // New band tables reset the channels' state; a new limiter band count only
        // changes the limiter table.
        const bool changed = !e->header_seen || !same_table_fields(header, e->header);
        if (changed || header.bs_limiter_bands != e->header.bs_limiter_bands) {
            // Derived into a local, since a failed derivation leaves its output undefined and the
            // tables in force must not be half overwritten.
            SbrFrequencyTables tables{};
            if (!sbr_derive_tables(&tables, header, sample_rate)) {
                // Tables that fail their checks: no SBR until a good header comes.
                e->header_seen = 0;
                return false;
            }
            e->tables = tables;
            e->reset = changed ? 1 : 0;
        }
        e->header = header;
        e->header_seen = 1;
    }
    // A frame without a header relies on the last accepted one; until there is one, its data
    // cannot be parsed because the band counts are unknown.
    if (!e->header_seen) return false;
    e->channels = channels;
    return read_data(p, e);
}

}  // namespace

void sbr_read_payload(SbrElement* e, BitReader* r, uint32_t bits, uint32_t extension_type,
                      uint8_t channels, uint32_t sample_rate)
{
    e->frame_valid = 0;
    e->reset = 0;
    e->ps.present = 0;
    // The bound is taken before the CRC field is read, so bits includes those 10 bits.
    Payload p{r, r->bit + bits, false};
    const bool crc_present = extension_type == EXT_SBR_DATA_CRC;
    uint32_t crc = 0;
    if (crc_present) {
        crc = get(&p, SBR_CRC_BITS);
        if (p.overrun) return;
    }
    // The CRC covers the header and the data as read: a mismatch restores the element.
    const BitReader covered = *r;
    SbrElement* saved = nullptr;
    SbrElement backup;
    if (crc_present) {
        // The copy is made just for CRC payloads, as parsing writes straight into the element.
        // Without a CRC, a header that was accepted stays in force even if the data after it
        // fails.
        backup = *e;
        saved = &backup;
    }
    const bool read = read_header_and_data(&p, e, channels, sample_rate);
    // The sum runs from just after the CRC field to where parsing stopped, so payload bits left
    // unread do not enter it. Overrun is tested first and skips the computation.
    if (crc_present && (p.overrun || crc10(&covered, uint32_t(r->bit - covered.bit)) != crc)) {
        *e = *saved;
        e->frame_valid = 0;
        e->reset = 0;
        e->ps.present = 0;
        return;
    }
    if (read) e->frame_valid = 1;
}
