// The ps_data reader: header, envelope grid, IID/ICC and the IPD/OPD extension, Huffman
// coded across frequency or time, checked against their ranges.
#include <cstring>

#include "decoder/sbr/ps.h"
#include "decoder/sbr/ps_tables.h"

namespace {

// ps_extension_id of the IPD/OPD extension.
constexpr uint32_t PS_EXTENSION_ID_IPDOPD = 0;
// Largest IID index magnitude of the default and fine grids; ICC indices are 0..7.
constexpr int IID_LIMIT_DEFAULT = 7;
constexpr int IID_LIMIT_FINE = 15;
constexpr int ICC_LIMIT = 7;
// IPD/OPD indices are phases modulo 8.
constexpr int PHASE_MASK = 7;

// Reads one codeword of table h; returns its coded value.
int read_huffman(BitReader* r, const PsHuffman& h)
{
    int node = 0;
    // The tree is complete, so every walk ends at a leaf within max_length bits.
    for (;;) {
        const int entry = h.nodes[node][bitreader_get_bit(r)];
        if (entry < 0) return -entry - 1 - h.offset;
        node = entry;
    }
}

// Band count of a reference envelope mapped to the current count: time deltas of a band
// refer to the band of the same frequency range in the envelope before.
int reference_band(int b, int nr, int nr_prev)
{
    if (nr_prev == nr || nr_prev == 0) return b;
    return b * nr_prev / nr;
}

enum class ParKind { iid, icc, ipd, opd };

// Reads one envelope's parameters of nr bands into par, delta-coded across frequency
// (dt 0) or from prev (nr_prev bands) across time; limit bounds |value| (iid), 0..limit
// (icc), or the value is taken modulo 8 (phases). False on a value out of range.
bool read_par(BitReader* r, int8_t* par, const int8_t* prev, int nr, int nr_prev, bool dt,
              const PsHuffman& huff, ParKind kind, int limit)
{
    int value = 0;
    for (int b = 0; b < nr; ++b) {
        const int delta = read_huffman(r, huff);
        if (dt) {
            const int rb = reference_band(b, nr, nr_prev);
            value = (nr_prev == 0 ? 0 : prev[rb]) + delta;
        } else {
            value = (b == 0 ? 0 : value) + delta;
        }
        switch (kind) {
            case ParKind::iid:
                if (value < -limit || value > limit) return false;
                break;
            case ParKind::icc:
                if (value < 0 || value > limit) return false;
                break;
            case ParKind::ipd:
            case ParKind::opd:
                value &= PHASE_MASK;
                break;
        }
        par[b] = int8_t(value);
    }
    for (int b = nr; b < PS_MAX_PAR_BANDS; ++b) par[b] = 0;
    return true;
}

// Reads the IPD/OPD extension's payload; false on corrupt data.
bool read_ipdopd(BitReader* r, PsData* d, int num_env, const int8_t (*prev)[PS_MAX_PAR_BANDS])
{
    d->enable_ipdopd = bitreader_get_bit(r);
    if (d->enable_ipdopd) {
        const int nr = ps_modes[d->iid_mode].nr_ipdopd_bands;
        const int nr_prev = d->last_nr_ipdopd;
        for (int e = 0; e < num_env; ++e) {
            const bool ipd_dt = bitreader_get_bit(r);
            const int8_t* ipd_ref = e == 0 ? prev[0] : d->ipd_par[e - 1];
            const int ref_nr = e == 0 ? nr_prev : nr;
            if (!read_par(r, d->ipd_par[e], ipd_ref, nr, ref_nr, ipd_dt,
                          ipd_dt ? ps_huff_ipd_dt : ps_huff_ipd_df, ParKind::ipd, 0)) {
                return false;
            }
            const bool opd_dt = bitreader_get_bit(r);
            const int8_t* opd_ref = e == 0 ? prev[1] : d->opd_par[e - 1];
            if (!read_par(r, d->opd_par[e], opd_ref, nr, ref_nr, opd_dt,
                          opd_dt ? ps_huff_opd_dt : ps_huff_opd_df, ParKind::opd, 0)) {
                return false;
            }
        }
    }
    bitreader_get_bit(r);  // reserved_ps
    return true;
}

// The parameters of the last envelope, copied to envelope e.
void copy_envelope(PsData* d, int to, int from)
{
    std::memcpy(d->iid_par[to], d->iid_par[from], sizeof d->iid_par[0]);
    std::memcpy(d->icc_par[to], d->icc_par[from], sizeof d->icc_par[0]);
    std::memcpy(d->ipd_par[to], d->ipd_par[from], sizeof d->ipd_par[0]);
    std::memcpy(d->opd_par[to], d->opd_par[from], sizeof d->opd_par[0]);
}

// The body of ps_data into d (a copy of the data in force); false on corrupt data.
bool read_body(PsData* d, BitReader* r, uint32_t start, uint32_t bits, int num_time_slots)
{
    const int last = d->num_env > 0 ? d->num_env - 1 : 0;
    // The reference of the first envelope's time deltas: the last envelope before.
    int8_t prev_iid[PS_MAX_PAR_BANDS], prev_icc[PS_MAX_PAR_BANDS];
    int8_t prev_phase[2][PS_MAX_PAR_BANDS];
    std::memcpy(prev_iid, d->iid_par[last], sizeof prev_iid);
    std::memcpy(prev_icc, d->icc_par[last], sizeof prev_icc);
    std::memcpy(prev_phase[0], d->ipd_par[last], sizeof prev_phase[0]);
    std::memcpy(prev_phase[1], d->opd_par[last], sizeof prev_phase[1]);

    if (bitreader_get_bit(r)) {  // enable_ps_header
        d->header_seen = 1;
        d->enable_iid = bitreader_get_bit(r);
        if (d->enable_iid) {
            d->iid_mode = uint8_t(bitreader_get_bits(r, 3));
            if (d->iid_mode > 5) return false;  // reserved
        }
        d->enable_icc = bitreader_get_bit(r);
        if (d->enable_icc) {
            d->icc_mode = uint8_t(bitreader_get_bits(r, 3));
            if (d->icc_mode > 5) return false;
        }
        d->enable_ext = bitreader_get_bit(r);
    }
    d->frame_class = bitreader_get_bit(r);
    const int num_env_idx = int(bitreader_get_bits(r, 2));
    int num_env = ps_num_env[d->frame_class][num_env_idx];
    d->border_position[0] = -1;
    if (d->frame_class) {
        for (int e = 1; e <= num_env; ++e) {
            d->border_position[e] = int8_t(bitreader_get_bits(r, 5));
            if (d->border_position[e] <= d->border_position[e - 1] ||
                d->border_position[e] >= num_time_slots) {
                return false;
            }
        }
    } else {
        for (int e = 1; e <= num_env; ++e) {
            d->border_position[e] = int8_t(e * num_time_slots / num_env - 1);
        }
    }

    const int nr_iid = d->enable_iid ? ps_modes[d->iid_mode].nr_par_bands : 0;
    const bool iid_fine = ps_modes[d->iid_mode].iid_fine;
    for (int e = 0; e < num_env && nr_iid > 0; ++e) {
        const bool dt = bitreader_get_bit(r);
        const PsHuffman& h = iid_fine ? (dt ? ps_huff_iid_dt_fine : ps_huff_iid_df_fine)
                                      : (dt ? ps_huff_iid_dt_default : ps_huff_iid_df_default);
        const int8_t* ref = e == 0 ? prev_iid : d->iid_par[e - 1];
        const int ref_nr = e == 0 ? d->last_nr_iid : nr_iid;
        if (!read_par(r, d->iid_par[e], ref, nr_iid, ref_nr, dt, h, ParKind::iid,
                      iid_fine ? IID_LIMIT_FINE : IID_LIMIT_DEFAULT)) {
            return false;
        }
    }
    const int nr_icc = d->enable_icc ? ps_modes[d->icc_mode].nr_par_bands : 0;
    for (int e = 0; e < num_env && nr_icc > 0; ++e) {
        const bool dt = bitreader_get_bit(r);
        const int8_t* ref = e == 0 ? prev_icc : d->icc_par[e - 1];
        const int ref_nr = e == 0 ? d->last_nr_icc : nr_icc;
        if (!read_par(r, d->icc_par[e], ref, nr_icc, ref_nr, dt,
                      dt ? ps_huff_icc_dt : ps_huff_icc_df, ParKind::icc, ICC_LIMIT)) {
            return false;
        }
    }

    d->enable_ipdopd = 0;
    if (d->enable_ext) {
        uint32_t cnt = bitreader_get_bits(r, 4);
        if (cnt == 15) cnt += bitreader_get_bits(r, 8);
        int64_t bits_left = 8 * int64_t(cnt);
        while (bits_left > 7) {
            const uint32_t id = bitreader_get_bits(r, 2);
            bits_left -= 2;
            if (id == PS_EXTENSION_ID_IPDOPD) {
                const uint32_t before = bitreader_bits_consumed(r);
                if (!read_ipdopd(r, d, num_env, prev_phase)) return false;
                bits_left -= bitreader_bits_consumed(r) - before;
                if (bits_left < 0) return false;
            } else {
                // Other extensions are skipped whole.
                bitreader_seek(r, bitreader_bits_consumed(r) + size_t(bits_left));
                bits_left = 0;
            }
            if (bitreader_bits_consumed(r) - start > bits) return false;
        }
        bitreader_seek(r, bitreader_bits_consumed(r) + size_t(bits_left));  // fill bits
    }
    const int nr_ipdopd = d->enable_ipdopd ? ps_modes[d->iid_mode].nr_ipdopd_bands : 0;

    // Parameters of what is disabled are zero; a frame without envelopes holds the last
    // envelope's values before.
    for (int e = 0; e < num_env; ++e) {
        if (nr_iid == 0) std::memset(d->iid_par[e], 0, sizeof d->iid_par[e]);
        if (nr_icc == 0) std::memset(d->icc_par[e], 0, sizeof d->icc_par[e]);
        if (nr_ipdopd == 0) {
            std::memset(d->ipd_par[e], 0, sizeof d->ipd_par[e]);
            std::memset(d->opd_par[e], 0, sizeof d->opd_par[e]);
        }
    }
    if (num_env == 0) {
        std::memcpy(d->iid_par[0], nr_iid ? prev_iid : d->iid_par[0], sizeof prev_iid);
        std::memcpy(d->icc_par[0], nr_icc ? prev_icc : d->icc_par[0], sizeof prev_icc);
        if (nr_iid == 0) std::memset(d->iid_par[0], 0, sizeof d->iid_par[0]);
        if (nr_icc == 0) std::memset(d->icc_par[0], 0, sizeof d->icc_par[0]);
        std::memset(d->ipd_par[0], 0, sizeof d->ipd_par[0]);
        std::memset(d->opd_par[0], 0, sizeof d->opd_par[0]);
        d->enable_ipdopd = 0;
        d->border_position[1] = int8_t(num_time_slots - 1);
        num_env = 1;
    } else if (d->border_position[num_env] < num_time_slots - 1) {
        copy_envelope(d, num_env, num_env - 1);
        ++num_env;
        d->border_position[num_env] = int8_t(num_time_slots - 1);
    }
    d->num_env = uint8_t(num_env);
    d->last_nr_iid = uint8_t(nr_iid);
    d->last_nr_icc = uint8_t(nr_icc);
    d->last_nr_ipdopd = uint8_t(d->enable_ipdopd ? nr_ipdopd : 0);
    return bitreader_bits_consumed(r) - start <= bits;
}

}  // namespace

void ps_data_reset(PsData* data)
{
    std::memset(data, 0, sizeof *data);
    data->num_env = 1;
    data->border_position[0] = -1;
    data->border_position[1] = PS_MAX_TIME_SLOTS - 1;
}

void ps_hold_parameters(PsData* data, int num_time_slots)
{
    const int last = data->num_env > 0 ? data->num_env - 1 : 0;
    if (last != 0) copy_envelope(data, 0, last);
    data->num_env = 1;
    data->border_position[0] = -1;
    data->border_position[1] = int8_t(num_time_slots - 1);
}

int ps_read_data(PsData* data, BitReader* r, uint32_t bits, int num_time_slots)
{
    if (num_time_slots < 1 || num_time_slots > PS_MAX_TIME_SLOTS) return -1;
    const uint32_t start = bitreader_bits_consumed(r);
    PsData next = *data;
    if (!read_body(&next, r, start, bits, num_time_slots)) {
        ps_hold_parameters(data, num_time_slots);
        return -1;
    }
    *data = next;
    return int(bitreader_bits_consumed(r) - start);
}
