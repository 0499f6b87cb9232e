// Channel elements, individual channel streams and their stream info, and the data stream
// and fill elements.
#include "decoder/syntax/elements.h"

#include <ossel/decoder.h>

#include <cstring>

#include "decoder/syntax/band_tables.h"
#include "decoder/syntax/huffman.h"
#include "decoder/syntax/side_data.h"

namespace {

// extension_type of a fill element's payload carrying dynamic_range_info.
constexpr uint32_t EXT_DYNAMIC_RANGE = 11;
// A data stream element's 8-bit count of 255 is followed by an 8-bit escape count.
constexpr uint32_t DSE_COUNT_ESCAPE = 255;
// A fill element's 4-bit count of 15 is followed by an 8-bit escape count.
constexpr uint32_t FILL_COUNT_ESCAPE = 15;
// Channels that exclude_mask can describe.
constexpr uint32_t MAX_EXCLUDED_CHANNELS = 64;
// exclude_mask bits per group of dynamic range exclusion data.
constexpr uint32_t EXCLUDE_MASK_GROUP = 7;
constexpr int SAMPLE_RATE_INDICES = 12;

// Skips count bytes, stopping at the end of the buffer: the bytes past it read as zeros,
// so there is nothing to skip there, and the next read shows the overrun.
void skip_bytes(BitReader* r, uint32_t count)
{
    const uint64_t total = 8 * uint64_t(r->length);
    const uint64_t consumed = bitreader_bits_consumed(r);
    uint64_t left = 8 * uint64_t(count);
    if (consumed >= total) return;
    if (left > total - consumed) left = total - consumed;
    for (; left >= 32; left -= 32) bitreader_flush_bits(r, 32);
    bitreader_flush_bits(r, uint32_t(left));
}

// Number of band starts of table that lie below length (all of them for the frame lengths
// the tables are made for); keeps every band width positive for other frame lengths.
uint8_t bands_below(const uint16_t* table, uint8_t count, uint32_t length)
{
    uint8_t n = 0;
    while (n < count && table[n] < length) ++n;
    return n;
}

// The stream info of a pair's first stream that the second shares under a common window:
// ics_info with its derived band offsets, and the M/S data. Only the parts the first
// stream's syntax wrote are meaningful; whole rows are copied (fixed sizes, no calls).
void copy_shared_stream_info(IcStream* to, const IcStream* from)
{
    to->max_sfb = from->max_sfb;
    to->num_swb = from->num_swb;
    to->num_window_groups = from->num_window_groups;
    to->num_windows = from->num_windows;
    to->window_sequence = from->window_sequence;
    std::memcpy(to->window_group_length, from->window_group_length, sizeof to->window_group_length);
    to->window_shape = from->window_shape;
    to->scale_factor_grouping = from->scale_factor_grouping;
    const uint32_t groups =
        from->num_window_groups < MAX_WINDOW_GROUPS ? from->num_window_groups : MAX_WINDOW_GROUPS;
    for (uint32_t g = 0; g < groups; ++g) {
        std::memcpy(to->sect_sfb_offset[g], from->sect_sfb_offset[g],
                    sizeof to->sect_sfb_offset[g]);
    }
    std::memcpy(to->swb_offset, from->swb_offset, sizeof to->swb_offset);
    to->ms_mask_present = from->ms_mask_present;
    if (from->ms_mask_present == 1) {
        for (uint32_t g = 0; g < groups; ++g) {
            std::memcpy(to->ms_used[g], from->ms_used[g], sizeof to->ms_used[g]);
        }
    }
    to->predictor_data_present = from->predictor_data_present;
    to->pred = from->pred;
    to->ltp = from->ltp;
    to->ltp2 = from->ltp2;
}

}  // namespace

OsselError compute_window_grouping(IcStream* ics, uint8_t sf_index, OsselObjectType object_type,
                                   uint16_t frame_length)
{
    const bool known_rate = sf_index < SAMPLE_RATE_INDICES;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
    if (ics->window_sequence != EIGHT_SHORT_SEQUENCE) {
        ics->num_windows = 1;
        const uint16_t* table = nullptr;
        uint8_t count = 0;
        if (known_rate && object_type == OsselObjectType::LD) {
            table = ld_band_offsets[sf_index];
            count = ld_band_counts[sf_index];
        } else if (known_rate) {
            table = long_band_offsets[sf_index];
            count = long_band_counts[sf_index];
        }
        if (table == nullptr) count = 0;
        ics->num_swb = bands_below(table, count, frame_length);
        for (uint32_t i = 0; i < ics->num_swb; ++i) {
            ics->swb_offset[i] = table[i];
            ics->sect_sfb_offset[0][i] = table[i];
        }
        ics->swb_offset[ics->num_swb] = frame_length;
        ics->sect_sfb_offset[0][ics->num_swb] = frame_length;
        return OsselError::NONE;
    }

    const uint16_t window_length = uint16_t(frame_length / 8);
    ics->num_windows = 8;
    const uint16_t* table = known_rate ? short_band_offsets[sf_index] : nullptr;
    ics->num_swb = known_rate ? bands_below(table, short_band_counts[sf_index], window_length) : 0;
    for (uint32_t i = 0; i < ics->num_swb; ++i) ics->swb_offset[i] = table[i];
    ics->swb_offset[ics->num_swb] = window_length;

    // Bit 6 - i of the mask tells whether window i + 1 joins the group of window i.
    for (uint32_t i = 0; i < 7; ++i) {
        if (ics->scale_factor_grouping & (1u << (6 - i))) {
            ++ics->window_group_length[ics->num_window_groups - 1];
        } else {
            ics->window_group_length[ics->num_window_groups] = 1;
            ++ics->num_window_groups;
        }
    }
    for (uint32_t g = 0; g < ics->num_window_groups; ++g) {
        uint32_t offset = 0;
        ics->sect_sfb_offset[g][0] = 0;
        for (uint32_t i = 0; i < ics->num_swb; ++i) {
            offset +=
                uint32_t(ics->swb_offset[i + 1] - ics->swb_offset[i]) * ics->window_group_length[g];
            ics->sect_sfb_offset[g][i + 1] = uint16_t(offset);
        }
    }
    return OsselError::NONE;
}

OsselError read_ics_info(IcStream* ics, BitReader* r, uint8_t common_window, uint8_t sf_index,
                         OsselObjectType object_type, uint16_t frame_length)
{
    // Fields only some streams carry start absent: the record may hold an earlier frame's.
    ics->predictor_data_present = 0;
    ics->ltp.ltp_data_present = 0;
    ics->ltp2.ltp_data_present = 0;
    bitreader_get_bit(r);  // ics_reserved_bit
    ics->window_sequence = uint8_t(bitreader_get_bits(r, 2));
    ics->window_shape = bitreader_get_bit(r);
    if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) {
        ics->max_sfb = uint8_t(bitreader_get_bits(r, 4));
        ics->scale_factor_grouping = uint8_t(bitreader_get_bits(r, 7));
    } else {
        ics->max_sfb = uint8_t(bitreader_get_bits(r, 6));
        ics->predictor_data_present = bitreader_get_bit(r);
        if (ics->predictor_data_present) {
            if (object_type == OsselObjectType::MAIN) {
                const uint8_t limit =
                    sf_index < SAMPLE_RATE_INDICES ? prediction_band_limit[sf_index] : 0;
                PredInfo& pred = ics->pred;
                pred.limit = ics->max_sfb < limit ? ics->max_sfb : limit;
                pred.predictor_reset = bitreader_get_bit(r);
                if (pred.predictor_reset) {
                    pred.predictor_reset_group_number = uint8_t(bitreader_get_bits(r, 5));
                }
                for (uint32_t sfb = 0; sfb < pred.limit; ++sfb) {
                    pred.prediction_used[sfb] = bitreader_get_bit(r);
                }
            } else {
                ics->ltp.ltp_data_present = bitreader_get_bit(r);
                if (ics->ltp.ltp_data_present) read_ltp_data(ics, &ics->ltp, r, object_type);
                if (common_window) {
                    ics->ltp2.ltp_data_present = bitreader_get_bit(r);
                    if (ics->ltp2.ltp_data_present) {
                        read_ltp_data(ics, &ics->ltp2, r, object_type);
                    }
                }
            }
        }
    }
    const OsselError error = compute_window_grouping(ics, sf_index, object_type, frame_length);
    if (error != OsselError::NONE) return error;
    if (ics->max_sfb > ics->num_swb) return OsselError::MAX_SFB_TOO_LARGE;
    return OsselError::NONE;
}

OsselError read_individual_channel_stream(SyntaxElement* element, BitReader* r, IcStream* ics,
                                          int16_t* spectrum, uint8_t sf_index,
                                          OsselObjectType object_type, uint16_t frame_length,
                                          const SpectrumOutput* out)
{
    ics->spectrum_dequantised = 0;
    ics->global_gain = uint8_t(bitreader_get_bits(r, 8));
    OsselError error;
    if (!element->common_window) {
        error = read_ics_info(ics, r, 0, sf_index, object_type, frame_length);
        if (error != OsselError::NONE) return error;
    }
    error = read_section_data(ics, r);
    if (error != OsselError::NONE) return error;
    error = decode_scale_factors(ics, r);
    if (error != OsselError::NONE) return error;

    ics->pulse_data_present = bitreader_get_bit(r);
    if (ics->pulse_data_present) read_pulse_data(&ics->pul, r);
    // Error-resilient streams carry the TNS data after the gain control flag.
    const bool late_tns = object_type >= OsselObjectType::ER_LC;
    ics->tns_data_present = bitreader_get_bit(r);
    if (ics->tns_data_present && !late_tns) read_tns_data(ics, &ics->tns, r);
    ics->gain_control_data_present = bitreader_get_bit(r);
    if (ics->gain_control_data_present) return OsselError::GAIN_CONTROL;
    if (ics->tns_data_present && late_tns) read_tns_data(ics, &ics->tns, r);

    if (out != nullptr && !ics->pulse_data_present && ics->num_windows == 1 &&
        ics->num_window_groups == 1) {
        float* spec = out->spec[ics == &element->ics[1] ? 1 : 0];
        error = read_spectral_data_dequantised(ics, r, spec, out->tables, frame_length);
        ics->spectrum_dequantised = error == OsselError::NONE;
        return error;
    }
    error = read_spectral_data(ics, r, spectrum, frame_length);
    if (error != OsselError::NONE) return error;
    if (ics->pulse_data_present) {
        if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) return OsselError::PULSE_IN_SHORT_BLOCK;
        return apply_pulses(ics, spectrum);
    }
    return OsselError::NONE;
}

OsselError read_single_channel_element(SyntaxElement* element, BitReader* r, int16_t* spectrum,
                                       uint8_t sf_index, OsselObjectType object_type,
                                       uint16_t frame_length, const SpectrumOutput* out)
{
    element->element_instance_tag = uint8_t(bitreader_get_bits(r, 4));
    element->common_window = 0;
    element->ics[0].ms_mask_present = 0;
    return read_individual_channel_stream(element, r, &element->ics[0], spectrum, sf_index,
                                          object_type, frame_length, out);
}

OsselError read_channel_pair_element(SyntaxElement* element, BitReader* r, int16_t* spectrum1,
                                     int16_t* spectrum2, uint8_t sf_index,
                                     OsselObjectType object_type, uint16_t frame_length,
                                     const SpectrumOutput* out)
{
    element->element_instance_tag = uint8_t(bitreader_get_bits(r, 4));
    element->common_window = bitreader_get_bit(r);
    IcStream* first = &element->ics[0];
    if (element->common_window) {
        const OsselError error = read_ics_info(first, r, 1, sf_index, object_type, frame_length);
        if (error != OsselError::NONE) return error;
        first->ms_mask_present = uint8_t(bitreader_get_bits(r, 2));
        if (first->ms_mask_present == 1) {
            // read_ics_info bounded max_sfb by the band table, hence by MAX_SFB. Through a
            // local reader: the flags' byte stores could otherwise be the reader's own
            // fields, which every read would then load again.
            BitReader local = *r;
            const uint32_t groups = first->num_window_groups;
            const uint32_t bands = first->max_sfb;
            for (uint32_t g = 0; g < groups; ++g) {
                for (uint32_t sfb = 0; sfb < bands; ++sfb) {
                    first->ms_used[g][sfb] = bitreader_get_bit(&local);
                }
            }
            *r = local;
        }
        copy_shared_stream_info(&element->ics[1], first);
    } else {
        first->ms_mask_present = 0;
        element->ics[1].ms_mask_present = 0;
    }
    const OsselError error = read_individual_channel_stream(element, r, first, spectrum1, sf_index,
                                                            object_type, frame_length, out);
    if (error != OsselError::NONE) return error;
    return read_individual_channel_stream(element, r, &element->ics[1], spectrum2, sf_index,
                                          object_type, frame_length, out);
}

uint32_t read_data_stream_element(BitReader* r)
{
    bitreader_get_bits(r, 4);  // element_instance_tag
    const uint8_t data_byte_align_flag = bitreader_get_bit(r);
    uint32_t count = bitreader_get_bits(r, 8);
    if (count == DSE_COUNT_ESCAPE) count += bitreader_get_bits(r, 8);
    if (data_byte_align_flag) bitreader_byte_align(r);
    skip_bytes(r, count);
    return count;
}

OsselError read_fill_element(BitReader* r, DrcInfo* drc)
{
    uint32_t count = bitreader_get_bits(r, 4);
    if (count == FILL_COUNT_ESCAPE) count += bitreader_get_bits(r, 8) - 1;
    while (count > 0) {
        const uint32_t consumed = read_extension_payload(r, drc, count);
        // A payload longer than the bytes left ends the element.
        if (consumed >= count) break;
        count -= consumed;
    }
    return OsselError::NONE;
}

uint32_t read_extension_payload(BitReader* r, DrcInfo* drc, uint32_t bytes_left)
{
    const uint32_t extension_type = bitreader_get_bits(r, 4);
    if (extension_type == EXT_DYNAMIC_RANGE) {
        drc->present = 1;
        return read_dynamic_range_info(r, drc);
    }
    // fill_nibble (or the first bits of other data), then the rest of the payload.
    bitreader_get_bits(r, 4);
    if (bytes_left > 0) skip_bytes(r, bytes_left - 1);
    return bytes_left;
}

uint32_t read_dynamic_range_info(BitReader* r, DrcInfo* drc)
{
    uint32_t n = 1;
    drc->num_bands = 1;
    if (bitreader_get_bit(r)) {  // pce_tag_present
        drc->pce_instance_tag = uint8_t(bitreader_get_bits(r, 4));
        bitreader_get_bits(r, 4);  // drc_tag_reserved_bits
        ++n;
    }
    drc->excluded_chns_present = bitreader_get_bit(r);
    if (drc->excluded_chns_present) n += read_excluded_channels(r, drc);
    if (bitreader_get_bit(r)) {  // drc_bands_present
        // 1 + a 4-bit increment: at most 16 bands, within the 17-entry arrays.
        const uint32_t drc_band_incr = bitreader_get_bits(r, 4);
        bitreader_get_bits(r, 4);  // drc_interpolation_scheme
        ++n;
        drc->num_bands = uint8_t(drc->num_bands + drc_band_incr);
        for (uint32_t i = 0; i < drc->num_bands; ++i) {
            drc->band_top[i] = uint8_t(bitreader_get_bits(r, 8));
            ++n;
        }
    }
    if (bitreader_get_bit(r)) {  // prog_ref_level_present
        drc->prog_ref_level = uint8_t(bitreader_get_bits(r, 7));
        bitreader_get_bit(r);  // prog_ref_level_reserved_bits
        ++n;
    }
    for (uint32_t i = 0; i < drc->num_bands; ++i) {
        drc->dyn_rng_sgn[i] = bitreader_get_bit(r);
        drc->dyn_rng_ctl[i] = uint8_t(bitreader_get_bits(r, 7));
        ++n;
    }
    return n;
}

uint32_t read_excluded_channels(BitReader* r, DrcInfo* drc)
{
    // Channels past the mask's 64 entries are read but not stored.
    for (uint32_t i = 0; i < EXCLUDE_MASK_GROUP; ++i) drc->exclude_mask[i] = bitreader_get_bit(r);
    uint32_t n = 1;
    for (;;) {
        const uint8_t more = bitreader_get_bit(r);
        if (n - 1 < MAX_EXCLUDED_CHANNELS) drc->additional_excluded_chns[n - 1] = more;
        if (more != 1) return n;
        for (uint32_t i = 0; i < EXCLUDE_MASK_GROUP; ++i) {
            const uint8_t bit = bitreader_get_bit(r);
            const uint32_t channel = EXCLUDE_MASK_GROUP * n + i;
            if (channel < MAX_EXCLUDED_CHANNELS) drc->exclude_mask[channel] = bit;
        }
        ++n;
    }
}
