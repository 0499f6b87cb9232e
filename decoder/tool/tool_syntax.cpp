// The tool-facing interface over the decoder's band tables, filter bank, TNS filters and
// element readers; see <ossel/tool_syntax.h>.
#include <ossel/tool_syntax.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoder/bitreader.h"
#include "decoder/drc.h"
#include "decoder/dsp/filter_bank.h"
#include "decoder/dsp/mdct.h"
#include "decoder/dsp/tns.h"
#include "decoder/entry_point.h"
#include "decoder/headers.h"
#include "decoder/syntax/elements.h"
#include "decoder/syntax/huffman.h"
#include "decoder/syntax/ics.h"
#include "decoder/syntax/side_data.h"

// The interface hands element ids through unchanged, for instance into e.id when a raw data block
// is read. These checks stop the build if the public numbers and the decoder's numbers drift
// apart.
static_assert(OSSEL_TOOL_ID_SCE == ID_SCE && OSSEL_TOOL_ID_CPE == ID_CPE &&
              OSSEL_TOOL_ID_CCE == ID_CCE && OSSEL_TOOL_ID_LFE == ID_LFE &&
              OSSEL_TOOL_ID_DSE == ID_DSE && OSSEL_TOOL_ID_PCE == ID_PCE &&
              OSSEL_TOOL_ID_FIL == ID_FIL && OSSEL_TOOL_ID_END == ID_END);
// A caller's window_sequence goes straight into an IcStream or the filter bank without
// translation, so both sets of values have to match.
static_assert(OSSEL_TOOL_ONLY_LONG_SEQUENCE == ONLY_LONG_SEQUENCE &&
              OSSEL_TOOL_LONG_START_SEQUENCE == LONG_START_SEQUENCE &&
              OSSEL_TOOL_EIGHT_SHORT_SEQUENCE == EIGHT_SHORT_SEQUENCE &&
              OSSEL_TOOL_LONG_STOP_SEQUENCE == LONG_STOP_SEQUENCE);
static_assert(OSSEL_TOOL_ZERO_HCB == ZERO_HCB && OSSEL_TOOL_ESC_HCB == ESC_HCB);
// A layout with MAX_SFB bands has one more offset than bands, because the end of the last band is
// stored too; hence the + 1. The remaining limits have to agree because the tool structures are
// copied to and from the decoder's with loops and memcpy bounded by these constants.
static_assert(OSSEL_TOOL_MAX_WINDOW_GROUPS == MAX_WINDOW_GROUPS && OSSEL_TOOL_MAX_SFB == MAX_SFB &&
              OSSEL_TOOL_MAX_SFB + 1 == MAX_SWB_OFFSETS &&
              OSSEL_TOOL_MAX_GROUP_BANDS == MAX_SECTIONS &&
              OSSEL_TOOL_MAX_TNS_FILTERS == MAX_TNS_FILTERS &&
              OSSEL_TOOL_MAX_TNS_COEFS == MAX_TNS_COEFS);

namespace {

// Frame length of the filter bank: low-delay frames use half of it.
constexpr uint16_t FILTER_BANK_LINES = 1024;
// Lines of the frames ossel_tool_read_raw_data_block reads.
constexpr uint16_t RAW_BLOCK_LINES = 1024;

// Band layout of a stream into ics (the stream's other fields as they were).
void layout_stream(IcStream* ics, uint8_t window_sequence, uint8_t scale_factor_grouping,
                   uint8_t sf_index, OsselObjectType object_type, uint16_t frame_length)
{
    // Both fields must be in place before compute_window_grouping runs: it gets no sequence or
    // grouping argument of its own and can only take them from the stream.
    ics->window_sequence = window_sequence;
    ics->scale_factor_grouping = scale_factor_grouping;
    compute_window_grouping(ics, sf_index, object_type, frame_length);
}

}  // namespace

// Runs the decoder's own grouping code on a blank stream and copies the outcome, so a caller sees
// the same windows, groups and band offsets that the decoder derives from the same inputs. No
// bitstream is needed.
OSSEL_ENTRY_POINT void ossel_tool_band_layout(OsselToolBandLayout* layout, uint8_t window_sequence,
                                              uint8_t scale_factor_grouping, uint8_t sf_index,
                                              OsselObjectType object_type, uint16_t frame_length)
{
    auto ics = std::make_unique<IcStream>();
    *layout = OsselToolBandLayout{};
    layout_stream(ics.get(), window_sequence, scale_factor_grouping, sf_index, object_type,
                  frame_length);
    layout->num_windows = ics->num_windows;
    layout->num_window_groups = ics->num_window_groups;
    // This and the copies below take their length from the destination, so each source array needs
    // the same element type and at least as many elements.
    std::memcpy(layout->window_group_length, ics->window_group_length,
                sizeof layout->window_group_length);
    layout->num_swb = ics->num_swb;
    std::memcpy(layout->swb_offset, ics->swb_offset, sizeof layout->swb_offset);
    std::memcpy(layout->sect_sfb_offset, ics->sect_sfb_offset, sizeof layout->sect_sfb_offset);
}

// One handle owns the filter bank tables and two scratch buffers. The buffers are overwritten by
// the transforms, so two threads must not transform with the same handle at once.
struct OsselToolFilterBank {
    FilterBank fb;
    std::vector<float> block;  // one windowed short block
    std::vector<float> out;    // the forward MDCT's whole output
};

OSSEL_ENTRY_POINT OsselToolFilterBank* ossel_tool_filter_bank_open()
{
    auto* t = new (std::nothrow) OsselToolFilterBank{};
    if (t == nullptr) return nullptr;
    // After a failed init the handle goes through the normal close path, so filter_bank_free has
    // to cope with a bank that was only partly set up. The value initialisation above gives it
    // defined fields to look at.
    if (!filter_bank_init(&t->fb, FILTER_BANK_LINES)) {
        ossel_tool_filter_bank_close(t);
        return nullptr;
    }
    // Room for both halves of a short window: 2 * (1024 / 8) = 256 samples. The output buffer
    // below holds 2 * 1024 = 2048 floats.
    t->block.assign(2 * size_t(FILTER_BANK_LINES / 8), 0.0f);
    t->out.assign(2 * size_t(FILTER_BANK_LINES), 0.0f);
    return t;
}

OSSEL_ENTRY_POINT void ossel_tool_filter_bank_close(OsselToolFilterBank* fb)
{
    if (fb == nullptr) return;
    // The bank's own storage has to be released first, since it is a member of the object that
    // delete destroys.
    filter_bank_free(&fb->fb);
    delete fb;
}

// Returns false, with spectrum untouched, when the frame length doesn't fit the object type or
// when a low-delay frame asks for eight short windows. On success exactly frame_length values are
// written to spectrum.
OSSEL_ENTRY_POINT bool ossel_tool_forward_filter_bank(OsselToolFilterBank* fb,
                                                      uint8_t window_sequence, uint8_t window_shape,
                                                      uint8_t window_shape_prev, const float* time,
                                                      float* spectrum, OsselObjectType object_type,
                                                      uint16_t frame_length)
{
    const bool low_delay = object_type == OsselObjectType::LD;
    // Only 512 lines are accepted for LD and only 1024 for the other object types.
    if (frame_length != (low_delay ? FILTER_BANK_LINES / 2 : FILTER_BANK_LINES)) return false;
    const int n = frame_length;
    if (window_sequence != EIGHT_SHORT_SEQUENCE) {
        // The transform writes into the handle's larger buffer and just the first n values are
        // passed on, so the caller's spectrum needs room for n floats and not for the whole
        // output.
        forward_filter_bank(&fb->fb, window_sequence, window_shape, window_shape_prev, time,
                            fb->out.data(), object_type, frame_length);
        std::copy(fb->out.begin(), fb->out.begin() + n, spectrum);
        return true;
    }
    if (low_delay) return false;
    // Eight short windows over the middle of the block, each windowed on both halves.
    const int nshort = n / 8;
    // With n = 1024 and nshort = 128, nflat is 448. Window 0 covers samples 448 to 703 and window
    // 7 covers 1344 to 1599, so the samples before and after that range don't contribute to the
    // spectrum.
    const int nflat = (n - nshort) / 2;
    // The mask keeps the shape index at 0 or 1 whatever the caller passes.
    const float* ws = fb->fb.short_window[window_shape & 1];
    const float* ws_prev = fb->fb.short_window[window_shape_prev & 1];
    float* v = fb->block.data();
    float* vout = fb->out.data();
    for (int win = 0; win < 8; ++win) {
        const float* seg = time + nflat + win * nshort;
        // Only the first window overlaps the previous block, so only its rising half takes the
        // previous block's shape. The other seven overlap a window of this same block and use the
        // current shape.
        const float* rising = win == 0 ? ws_prev : ws;
        for (int t = 0; t < nshort; ++t) {
            v[t] = seg[t] * rising[t];
            // The falling half is the rising table read backwards: for nshort = 128, t = 0 uses
            // ws[127] and t = 127 uses ws[0].
            v[nshort + t] = seg[nshort + t] * ws[nshort - 1 - t];
        }
        mdct_forward(&fb->fb.mdct_short, v, vout);
        // The windows are stored one after another, 128 lines each, so window 3 begins at
        // spectrum[384]. They are not interleaved by group.
        std::copy(vout, vout + nshort, spectrum + win * nshort);
    }
    return true;
}

// Filters spectrum in place. The caller's description is first rebuilt as the TnsInfo and IcStream
// that the decoder's TNS code works on.
OSSEL_ENTRY_POINT void ossel_tool_tns_analysis(float* spectrum, const OsselToolTnsWindow* tns,
                                               uint8_t window_sequence,
                                               uint8_t scale_factor_grouping, uint8_t max_sfb,
                                               uint8_t sf_index, OsselObjectType object_type,
                                               uint16_t frame_length)
{
    auto ics = std::make_unique<IcStream>();
    layout_stream(ics.get(), window_sequence, scale_factor_grouping, sf_index, object_type,
                  frame_length);
    ics->max_sfb = max_sfb;
    ics->tns_data_present = 1;
    TnsInfo info{};
    // Eight entries are read whatever the window sequence is, so tns must point to eight windows
    // even for a long block.
    for (int w = 0; w < 8; ++w) {
        info.n_filt[w] = tns[w].n_filt;
        info.coef_res[w] = tns[w].coef_res;
        // Every filter slot is copied, including those beyond n_filt, so unused slots should be
        // initialised by the caller too.
        for (int k = 0; k < MAX_TNS_FILTERS; ++k) {
            const OsselToolTnsFilter& filter = tns[w].filter[k];
            info.length[w][k] = filter.length;
            info.order[w][k] = filter.order;
            info.direction[w][k] = filter.direction;
            info.coef_compress[w][k] = filter.coef_compress;
            // The length is a count of bytes, which equals the count of coefficients only while
            // each one takes a single byte.
            std::memcpy(info.coef[w][k], filter.coef, MAX_TNS_COEFS);
        }
    }
    tns_encode_frame(ics.get(), &info, sf_index, object_type, spectrum, frame_length);
}

namespace {

// Reads one individual channel stream of a raw data block into ics, noting its parts.
OsselError read_stream(BitReader* r, IcStream* ics, bool common_window, uint8_t sf_index,
                       OsselObjectType object_type, OsselToolStreamParts* p)
{
    // Positions are stored as parsing goes on, so after an error the parts that were not reached
    // keep the zeros the caller put there.
    p->start = bitreader_bits_consumed(r);
    ics->global_gain = uint8_t(bitreader_get_bits(r, 8));
    OsselError error = OsselError::NONE;
    // With a common window the caller has already read the shared header into both streams, and
    // the bits that follow belong to the section data.
    if (!common_window) error = read_ics_info(ics, r, 0, sf_index, object_type, RAW_BLOCK_LINES);
    // Sections come before scale factors in the bitstream, and they assign the codebooks that
    // decide what is coded for each band.
    if (error == OsselError::NONE) error = read_section_data(ics, r);
    if (error == OsselError::NONE) error = decode_scale_factors(ics, r);
    if (error != OsselError::NONE) return error;
    // The pulses are read only to move past them; they are not added to the spectrum here.
    if (bitreader_get_bit(r)) read_pulse_data(&ics->pul, r);
    ics->tns_data_present = bitreader_get_bit(r);
    p->tns_flag_end = bitreader_bits_consumed(r);
    if (ics->tns_data_present) read_tns_data(ics, &ics->tns, r);
    p->tns_data_end = bitreader_bits_consumed(r);
    // Streams with gain control data end here with an error, leaving gain_control_flag_end and end
    // unset.
    if (bitreader_get_bit(r)) return OsselError::GAIN_CONTROL;
    p->gain_control_flag_end = bitreader_bits_consumed(r);
    int16_t spectrum[RAW_BLOCK_LINES];
    // The lines go into a local array and are dropped. Decoding them is what finds where the
    // stream ends, because the code words vary in length.
    error = read_spectral_data(ics, r, spectrum, RAW_BLOCK_LINES);
    p->end = bitreader_bits_consumed(r);
    return error;
}

}  // namespace

// Walks the elements up to ID_END and notes where each one and its parts lie. *count covers
// complete elements only, so after an error the entry at that index may be partly filled. *end_bit
// moves past each id as it is read: on success it lies just after ID_END, on an error within an
// element just after that element's id.
OSSEL_ENTRY_POINT OsselError ossel_tool_read_raw_data_block(const uint8_t* data, size_t length,
                                                            uint64_t first_bit, uint8_t sf_index,
                                                            OsselObjectType object_type,
                                                            OsselToolElement* elements,
                                                            size_t capacity, size_t* count,
                                                            uint64_t* end_bit)
{
    *count = 0;
    *end_bit = first_bit;
    // A start exactly at the end of the data passes here, such as bit 80 of 10 bytes, and is then
    // caught by the overrun check after the first id.
    if (first_bit > 8 * uint64_t(length)) return OsselError::DATA_EXHAUSTED;
    BitReader r;
    bitreader_init(&r, data, length);
    bitreader_seek(&r, size_t(first_bit));
    auto first = std::make_unique<IcStream>();
    auto second = std::make_unique<IcStream>();
    OsselError error = OsselError::NONE;
    for (;;) {
        const uint8_t id = uint8_t(bitreader_get_bits(&r, 3));
        if (bitreader_overrun(&r)) return OsselError::DATA_EXHAUSTED;
        *end_bit = bitreader_bits_consumed(&r);
        if (id == ID_END) return OsselError::NONE;
        if (id == ID_CCE) return OsselError::COUPLING;
        // Tested after ID_END, so a block with exactly capacity elements still succeeds.
        if (*count == capacity) return OsselError::TOO_MANY_ELEMENTS;
        OsselToolElement& e = elements[*count];
        e = OsselToolElement{};
        e.id = id;
        // The start position lies after the three id bits.
        e.start = bitreader_bits_consumed(&r);
        if (id == ID_FIL) {
            DrcInfo drc{};
            read_fill_element(&r, &drc);
        } else if (id == ID_DSE) {
            read_data_stream_element(&r);
        } else if (id == ID_PCE) {
            auto pce = std::make_unique<ProgramConfig>();
            program_config_element(pce.get(), &r);
        } else {
            *first = IcStream{};
            *second = IcStream{};
            bitreader_get_bits(&r, 4);  // element_instance_tag
            bool common_window = false;
            if (id == ID_CPE) {
                common_window = bitreader_get_bit(&r) != 0;
                if (common_window) {
                    error =
                        read_ics_info(first.get(), &r, 1, sf_index, object_type, RAW_BLOCK_LINES);
                    if (error != OsselError::NONE) return error;
                    first->ms_mask_present = uint8_t(bitreader_get_bits(&r, 2));
                    // A value of 1 means one flag per group and band follows. They are skipped one
                    // by one: 3 groups with max_sfb = 10 take 30 bits.
                    if (first->ms_mask_present == 1) {
                        for (int g = 0; g < first->num_window_groups; ++g) {
                            for (int sfb = 0; sfb < first->max_sfb; ++sfb) bitreader_get_bit(&r);
                        }
                    }
                    *second = *first;
                }
            }
            e.body_start = bitreader_bits_consumed(&r);
            // The ids left at this point are single-channel, LFE and pair elements, and only the
            // pair carries two streams.
            e.stream_count = id == ID_CPE ? 2 : 1;
            error =
                read_stream(&r, first.get(), common_window, sf_index, object_type, &e.stream[0]);
            if (error == OsselError::NONE && id == ID_CPE) {
                error = read_stream(&r, second.get(), common_window, sf_index, object_type,
                                    &e.stream[1]);
            }
            if (error != OsselError::NONE) return error;
        }
        // Overrun is tested once per element here, so an element that ran past the data is not
        // counted.
        if (bitreader_overrun(&r)) return OsselError::DATA_EXHAUSTED;
        e.end = bitreader_bits_consumed(&r);
        // Fill, data stream and program config elements have no streams; their body_start equals
        // their end.
        if (e.stream_count == 0) e.body_start = e.end;
        ++*count;
    }
}
