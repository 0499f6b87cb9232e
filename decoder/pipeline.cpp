// decoder_decode: one frame from its syntax elements through the spectral tools and
// the filter bank to interleaved PCM.
#include <ossel/decoder.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "decoder/aligned_memory.h"
#include "decoder/dsp/ltp.h"
#include "decoder/dsp/prediction.h"
#include "decoder/dsp/quantization.h"
#include "decoder/dsp/stereo.h"
#include "decoder/dsp/tns.h"
#include "decoder/entry_point.h"
#include "decoder/handle.h"
#include "decoder/headers.h"
#include "decoder/pcm_output.h"
#include "decoder/sbr/sbr.h"
#include "decoder/syntax/elements.h"

namespace {

// What one frame's syntax produced; lives for one decoder_decode call. The records and
// buffers themselves belong to the handle and are reused by every frame.
struct FrameData {
    SyntaxElement* elements[MAX_SYNTAX_ELEMENTS];
    uint8_t element_count;
    int16_t* quantised_spectrum[OSSEL_MAX_CHANNELS];
    float* spectral_coefficients[OSSEL_MAX_CHANNELS];
    uint8_t channel_count;
    // Per channel: its element and which of the element's two streams it uses.
    SyntaxElement* channel_element[OSSEL_MAX_CHANNELS];
    // Elements (by position) whose SBR payload came in this frame, and whether any did.
    uint8_t sbr_payload[MAX_SYNTAX_ELEMENTS];
    uint8_t sbr_seen;
    uint8_t channel_stream[OSSEL_MAX_CHANNELS];
};

// The handle's element record of slot i, made zero-filled on its first use and reused
// as it is by later frames: the element readers write every field a later stage reads
// (or reset it) before it is read, so an earlier frame's values never show.
SyntaxElement* frame_element(OsselDecoderHandle* h, int i)
{
    if (h->frame_elements[i] == nullptr) {
        h->frame_elements[i] = static_cast<SyntaxElement*>(std::calloc(1, sizeof(SyntaxElement)));
    }
    return h->frame_elements[i];
}

// Channel ch's frame buffers, made on first use (the spectral reader clears the quantised
// spectrum, and inverse quantisation writes every coefficient).
bool frame_buffers(OsselDecoderHandle* h, int ch)
{
    const size_t n = h->frame_length;
    if (h->frame_quantised[ch] == nullptr) {
        h->frame_quantised[ch] = static_cast<int16_t*>(aligned_calloc(n, sizeof(int16_t)));
    }
    if (h->frame_coefficients[ch] == nullptr) {
        h->frame_coefficients[ch] = static_cast<float*>(aligned_calloc(n, sizeof(float)));
    }
    return h->frame_quantised[ch] != nullptr && h->frame_coefficients[ch] != nullptr;
}

// Reads one single channel, LFE or channel pair element into the next channels.
OsselError read_channel_element(OsselDecoderHandle* h, FrameData* f, BitReader* r, uint8_t id)
{
    if (f->element_count >= MAX_SYNTAX_ELEMENTS) return OsselError::TOO_MANY_ELEMENTS;
    const int count = id == ID_CPE ? 2 : 1;
    if (f->channel_count + count > OSSEL_MAX_CHANNELS) return OsselError::TOO_MANY_CHANNELS;
    const uint16_t n = h->frame_length;
    const uint8_t ch = f->channel_count;
    SyntaxElement* element = frame_element(h, f->element_count);
    if (element == nullptr) return OsselError::OUT_OF_MEMORY;
    f->elements[f->element_count++] = element;
    for (int i = 0; i < count; ++i) {
        if (!frame_buffers(h, ch + i)) return OsselError::OUT_OF_MEMORY;
        f->quantised_spectrum[ch + i] = h->frame_quantised[ch + i];
        f->spectral_coefficients[ch + i] = h->frame_coefficients[ch + i];
        f->channel_element[ch + i] = element;
        f->channel_stream[ch + i] = uint8_t(i);
    }
    f->channel_count = uint8_t(ch + count);
    element->element_id = id;
    element->channel = ch;
    element->paired_channel = id == ID_CPE ? uint8_t(ch + 1) : NO_CHANNEL;
    // Long windows are dequantised as their spectral data is read.
    const SpectrumOutput out{
        {f->spectral_coefficients[ch], count > 1 ? f->spectral_coefficients[ch + 1] : nullptr},
        h->quantisation};
    OsselError error;
    if (id == ID_CPE) {
        error = read_channel_pair_element(element, r, f->quantised_spectrum[ch],
                                          f->quantised_spectrum[ch + 1], h->sf_index,
                                          h->object_type, n, &out);
    } else {
        error = read_single_channel_element(element, r, f->quantised_spectrum[ch], h->sf_index,
                                            h->object_type, n, &out);
    }
    if (error == OsselError::NONE && bitreader_overrun(r)) error = OsselError::DATA_EXHAUSTED;
    return error;
}
// The handle's SBR record of element position i, made on first use.
SbrElement* sbr_element(OsselDecoderHandle* h, int i)
{
    if (h->sbr_elements[i] == nullptr) {
        h->sbr_elements[i] = static_cast<SbrElement*>(std::calloc(1, sizeof(SbrElement)));
    }
    return h->sbr_elements[i];
}

// A fill element. An SBR payload that follows a single channel or channel pair element
// belongs to it (read while the stream may still carry SBR: always in its first frame);
// everything else goes to the fill element reader.
OsselError read_fill(OsselDecoderHandle* h, FrameData* f, BitReader* r)
{
    const size_t start = r->bit;
    uint32_t count = bitreader_get_bits(r, 4);
    if (count == 15) count += bitreader_get_bits(r, 8) - 1;
    const uint32_t type = bitreader_show_bits(r, 4);
    const bool may_carry_sbr = !h->sbr_decided || h->sbr_active;
    if (count > 0 && f->element_count > 0 && may_carry_sbr &&
        (type == EXT_SBR_DATA || type == EXT_SBR_DATA_CRC)) {
        const int index = f->element_count - 1;
        const uint8_t id = f->elements[index]->element_id;
        if (id == ID_SCE || id == ID_CPE) {
            SbrElement* e = sbr_element(h, index);
            if (e == nullptr) return OsselError::OUT_OF_MEMORY;
            const size_t payload_end = r->bit + 8 * size_t(count);
            bitreader_flush_bits(r, 4);
            BitReader payload = *r;
            sbr_read_payload(e, &payload, 8 * count - 4, type, id == ID_CPE ? 2 : 1,
                             2 * ossel_sample_rates[h->sf_index]);
            if (e->ps.present) h->ps_present = 1;
            f->sbr_payload[index] = 1;
            f->sbr_seen = 1;
            bitreader_seek(r, payload_end);
            return OsselError::NONE;
        }
    }
    bitreader_seek(r, start);
    return read_fill_element(r, &h->drc);
}

// Elements of a frame introduced by id_syn_ele, up to ID_END.
OsselError read_raw_data_block(OsselDecoderHandle* h, FrameData* f, BitReader* r)
{
    for (;;) {
        const uint8_t id = uint8_t(bitreader_get_bits(r, 3));
        OsselError error = OsselError::NONE;
        switch (id) {
            case ID_END:
                return bitreader_overrun(r) ? OsselError::DATA_EXHAUSTED : OsselError::NONE;
            case ID_SCE:
            case ID_LFE:
            case ID_CPE:
                error = read_channel_element(h, f, r, id);
                break;
            case ID_CCE:
                return OsselError::COUPLING;
            case ID_DSE:
                read_data_stream_element(r);
                break;
            case ID_PCE: {
                ProgramConfig pce{};
                error = program_config_element(&pce, r);
                break;
            }
            case ID_FIL:
                error = read_fill(h, f, r);
                break;
        }
        if (error == OsselError::NONE && bitreader_overrun(r)) error = OsselError::DATA_EXHAUSTED;
        if (error != OsselError::NONE) return error;
    }
}

// Error-resilient frames: a fixed element list per channel configuration.
OsselError read_er_raw_data_block(OsselDecoderHandle* h, FrameData* f, BitReader* r)
{
    static const uint8_t layouts[8][6] = {
        {},
        {ID_SCE, ID_END},
        {ID_CPE, ID_END},
        {ID_SCE, ID_CPE, ID_END},
        {ID_SCE, ID_CPE, ID_SCE, ID_END},
        {ID_SCE, ID_CPE, ID_CPE, ID_END},
        {ID_SCE, ID_CPE, ID_CPE, ID_LFE, ID_END},
        {ID_SCE, ID_CPE, ID_CPE, ID_CPE, ID_LFE, ID_END},
    };
    const uint8_t config = h->channel_configuration;
    if (config < 1 || config > 7) return OsselError::ER_CHANNEL_CONFIGURATION;
    for (const uint8_t* id = layouts[config]; *id != ID_END; ++id) {
        const OsselError error = read_channel_element(h, f, r, *id);
        if (error != OsselError::NONE) return error;
    }
    return OsselError::NONE;
}

// Allocates the state a channel keeps from frame to frame, the first time it is needed.
bool ensure_channel_state(OsselDecoderHandle* h, int ch)
{
    const uint16_t n = h->frame_length;
    if (h->overlap[ch] == nullptr) {
        h->overlap[ch] = static_cast<float*>(aligned_calloc(n, sizeof(float)));
    }
    if (h->time_out[ch] == nullptr) {
        h->time_out[ch] = static_cast<float*>(aligned_calloc(2 * size_t(n), sizeof(float)));
    }
    if (h->overlap[ch] == nullptr || h->time_out[ch] == nullptr) return false;
    if (h->object_type == OsselObjectType::MAIN && h->pred_state[ch] == nullptr) {
        h->pred_state[ch] = static_cast<PredState*>(std::malloc(n * sizeof(PredState)));
        if (h->pred_state[ch] == nullptr) return false;
        reset_all_predictors(h->pred_state[ch], n);
    }
    const bool long_term = h->object_type == OsselObjectType::LTP ||
                           h->object_type == OsselObjectType::ER_LTP ||
                           h->object_type == OsselObjectType::LD;
    if (long_term && h->lt_pred_state[ch] == nullptr) {
        h->lt_pred_state[ch] = static_cast<float*>(aligned_calloc(4 * size_t(n), sizeof(float)));
        if (h->lt_pred_state[ch] == nullptr) return false;
    }
    return true;
}

// The spectral tools and the filter bank for channel ch (second pass).
void synthesise_channel(OsselDecoderHandle* h, FrameData* f, int ch)
{
    const uint16_t n = h->frame_length;
    SyntaxElement* element = f->channel_element[ch];
    const bool first = f->channel_stream[ch] == 0;
    IcStream* ics = &element->ics[first ? 0 : 1];
    float* spec = f->spectral_coefficients[ch];
    const bool pair_first = first && element->element_id == ID_CPE;
    // The second channel of a pair with common window finds its LTP data in ltp2.
    LtpInfo* ltp = (!first && element->common_window == 1) ? &ics->ltp2 : &ics->ltp;

    if (pair_first) {
        ms_decode(ics, &element->ics[1], spec, f->spectral_coefficients[ch + 1], n);
    }
    pns_decode(ics, spec, n, &h->pns_state);
    if (pair_first) {
        is_decode(ics, &element->ics[1], spec, f->spectral_coefficients[ch + 1], n);
    }

    const OsselObjectType ot = h->object_type;
    if (ot == OsselObjectType::MAIN) {
        ic_prediction(ics, spec, h->pred_state[ch], h->sf_index, n);
        pns_reset_pred_state(ics, h->pred_state[ch]);
    }
    if (ot == OsselObjectType::LTP || ot == OsselObjectType::ER_LTP || ot == OsselObjectType::LD) {
        if (ot == OsselObjectType::LD && ltp->ltp_data_present) {
            if (ltp->ltp_lag_update == 0) {
                ltp->ltp_lag = h->ltp_lag[ch];
            } else {
                h->ltp_lag[ch] = ltp->ltp_lag;
            }
        }
        lt_prediction(ics, ltp, spec, h->lt_pred_state[ch], &h->fb, ics->window_shape,
                      h->window_shape_prev[ch], h->sf_index, ot, n);
    }
    tns_decode_frame(ics, &ics->tns, h->sf_index, ot, spec, n);
    if (h->drc.present && (h->drc.exclude_mask[ch] == 0 || h->drc.excluded_chns_present == 0)) {
        drc_apply(&h->drc, spec, n);
    }
    inverse_filter_bank(&h->fb, ics->window_sequence, ics->window_shape, h->window_shape_prev[ch],
                        spec, h->overlap[ch], h->time_out[ch], ot, n);
    h->window_shape_prev[ch] = ics->window_shape;
    if (ot == OsselObjectType::LTP || ot == OsselObjectType::ER_LTP || ot == OsselObjectType::LD) {
        lt_update_state(h->lt_pred_state[ch], h->time_out[ch], h->overlap[ch], n, ot);
    }
}
// SBR state of channel ch and its output buffer, made on first use.
bool ensure_sbr_state(OsselDecoderHandle* h, int ch)
{
    if (h->sbr_scratch == nullptr) {
        h->sbr_scratch = static_cast<SbrScratch*>(std::calloc(1, sizeof(SbrScratch)));
        if (h->sbr_scratch != nullptr && !sbr_scratch_init(h->sbr_scratch)) {
            sbr_scratch_free(h->sbr_scratch);
            std::free(h->sbr_scratch);
            h->sbr_scratch = nullptr;
        }
    }
    if (h->sbr_channels[ch] == nullptr) {
        h->sbr_channels[ch] = static_cast<SbrChannel*>(std::calloc(1, sizeof(SbrChannel)));
    }
    if (h->sbr_out[ch] == nullptr) {
        h->sbr_out[ch] = static_cast<float*>(std::calloc(SBR_OUTPUT_LENGTH, sizeof(float)));
    }
    return h->sbr_scratch != nullptr && h->sbr_channels[ch] != nullptr && h->sbr_out[ch] != nullptr;
}

// Whether a mono core's frame goes through parametric stereo: from the first frame that
// brings its data on (the state is made then; the right channel's synthesis starts from the
// left one's, which it equalled). False when the state cannot be made.
bool uses_ps(OsselDecoderHandle* h, const SbrElement* e)
{
    if (h->sbr_ps != nullptr) return true;
    if (e == nullptr || !e->frame_valid || !e->ps.present) return false;
    if (!ensure_sbr_state(h, 1)) return false;
    SbrPs* ps = static_cast<SbrPs*>(std::malloc(sizeof(SbrPs)));
    if (ps == nullptr) return false;
    ps_data_reset(&ps->data);
    ps_state_reset(&ps->state);
    // Only the synthesis state of the copy is used.
    *h->sbr_channels[1] = *h->sbr_channels[0];
    h->sbr_ps = ps;
    return true;
}

// Each element's channels through SBR (an LFE, or an element without a payload in this
// frame, is upsampled alone).
void apply_sbr(OsselDecoderHandle* h, FrameData* f)
{
    for (int i = 0; i < f->element_count; ++i) {
        const SyntaxElement* element = f->elements[i];
        const int count = element->element_id == ID_CPE ? 2 : 1;
        SbrElement* e = f->sbr_payload[i] ? h->sbr_elements[i] : nullptr;
        SbrChannel* channels[2] = {h->sbr_channels[element->channel],
                                   count == 2 ? h->sbr_channels[element->channel + 1] : nullptr};
        if (e != nullptr && e->frame_valid) {
            if (e->channels == count) {
                sbr_decode_element(e, channels);
            } else {
                e->frame_valid = 0;
            }
        }
        if (count == 1 && f->channel_count == 1 && uses_ps(h, e)) {
            SbrPs* ps = h->sbr_ps;
            // Data of this frame, or the last valid parameters held (ps_read_data holds
            // them itself when the data is corrupt).
            if (e != nullptr && e->frame_valid && e->ps.present) {
                BitReader reader = e->ps.reader;
                ps_read_data(&ps->data, &reader, e->ps.bits, SBR_SLOTS);
            } else {
                ps_hold_parameters(&ps->data, SBR_SLOTS);
            }
            sbr_process_channel_ps(h->sbr_channels[0], h->sbr_channels[1], h->sbr_scratch, e, ps,
                                   h->time_out[0], h->sbr_out[0], h->sbr_out[1]);
        } else {
            for (int c = 0; c < count; ++c) {
                const int ch = element->channel + c;
                sbr_process_channel(h->sbr_channels[ch], h->sbr_scratch, e, c, h->time_out[ch],
                                    h->sbr_out[ch]);
            }
        }
        if (e != nullptr) e->reset = 0;
    }
}

}  // namespace

OSSEL_ENTRY_POINT void* ossel_decoder_decode(OsselDecoderHandle* h, OsselFrameInfo* info,
                                             const uint8_t* buffer, size_t length)
{
    *info = OsselFrameInfo{};
    if (h == nullptr || !h->initialised) {
        info->error = OsselError::NOT_INITIALISED;
        return nullptr;
    }
    if (buffer == nullptr) length = 0;
    const uint16_t n = h->frame_length;

    BitReader r;
    bitreader_init(&r, buffer, length);
    FrameData f{};
    OsselError error = OsselError::NONE;
    if (h->adts_header_present) {
        AdtsHeader header{};
        error = adts_frame(&header, &r, h->adts_layout);
        if (error == OsselError::NONE && bitreader_overrun(&r)) error = OsselError::DATA_EXHAUSTED;
    }
    if (error == OsselError::NONE) {
        error = h->object_type >= OsselObjectType::ER_LC ? read_er_raw_data_block(h, &f, &r)
                                                         : read_raw_data_block(h, &f, &r);
    }
    // Past the end of the data the reader supplies zeros: whatever the syntax made of them,
    // the frame failed because its data ends early. (A syncword search that ran to the end
    // found no frame at all.)
    if (error != OsselError::NONE && error != OsselError::OUT_OF_MEMORY &&
        error != OsselError::NO_SYNCWORD && bitreader_overrun(&r)) {
        error = OsselError::DATA_EXHAUSTED;
    }
    if (error == OsselError::NONE) {
        bitreader_byte_align(&r);
        // The first decoded frame tells whether the stream carries SBR.
        if (!h->sbr_decided) {
            h->sbr_active = h->sbr_signalled || f.sbr_seen ? 1 : 0;
            h->sbr_decided = 1;
        }
        for (int ch = 0; ch < f.channel_count && error == OsselError::NONE; ++ch) {
            if (!ensure_channel_state(h, ch)) error = OsselError::OUT_OF_MEMORY;
            if (h->sbr_active && !ensure_sbr_state(h, ch)) error = OsselError::OUT_OF_MEMORY;
        }
    }
    // With SBR, twice the samples per channel, and a mono core gives two channels.
    const bool sbr = h->sbr_active != 0;
    const uint8_t channels = sbr && f.channel_count == 1 ? 2 : f.channel_count;
    const uint32_t out_length = sbr ? SBR_OUTPUT_LENGTH : n;
    // The output buffer grows when a frame brings more samples than earlier ones (the
    // earlier frame's samples need not be kept).
    const uint32_t buffer_samples = uint32_t(channels > 0 ? channels : 1) * out_length;
    if (error == OsselError::NONE &&
        (h->sample_buffer == nullptr || h->sample_buffer_samples < buffer_samples)) {
        void* grown = aligned_calloc(4 * size_t(buffer_samples), 1);
        if (grown == nullptr) {
            error = OsselError::OUT_OF_MEMORY;
        } else {
            aligned_free(h->sample_buffer);
            h->sample_buffer = grown;
            h->sample_buffer_samples = buffer_samples;
        }
    }
    if (error != OsselError::NONE) {
        info->error = error;
        return nullptr;
    }

    info->bytes_consumed = (bitreader_bits_consumed(&r) + 7) / 8;
    info->channels = channels;
    info->samples = uint32_t(channels) * out_length;

    for (int ch = 0; ch < f.channel_count; ++ch) {
        SyntaxElement* element = f.channel_element[ch];
        const IcStream* ics = &element->ics[f.channel_stream[ch]];
        float* spec = f.spectral_coefficients[ch];
        const QuantisationTables* q = h->quantisation;
        if (ics->spectrum_dequantised) continue;
        if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) {
            dequantise_short_windows(ics, spec, f.quantised_spectrum[ch], q->iq_table,
                                     q->pow2_sf_table, n);
        } else {
            dequantise_and_scale(ics, spec, f.quantised_spectrum[ch], q->iq_table, q->pow2_sf_table,
                                 n);
        }
    }
    for (int ch = 0; ch < f.channel_count; ++ch) synthesise_channel(h, &f, ch);

    float* sbr_channels[OSSEL_MAX_CHANNELS];
    float* const* pcm_channels = h->time_out;
    if (sbr) {
        apply_sbr(h, &f);
        for (int ch = 0; ch < f.channel_count; ++ch) sbr_channels[ch] = h->sbr_out[ch];
        if (f.channel_count == 1) {
            sbr_channels[1] = h->sbr_ps != nullptr ? h->sbr_out[1] : h->sbr_out[0];
        }
        pcm_channels = sbr_channels;
    }
    // The caller's channel order: the conversion takes the channels in that order.
    float* ordered[OSSEL_MAX_CHANNELS];
    if (channels > 0 && h->channel_order_count == channels) {
        for (int i = 0; i < channels; ++i) ordered[i] = pcm_channels[h->channel_order[i]];
        pcm_channels = ordered;
    }
    output_to_pcm(pcm_channels, h->sample_buffer, channels, uint16_t(out_length),
                  h->config.output_format);

    ++h->frame;
    // The first frame only primes the overlap: its samples are reported as none.
    if (h->object_type != OsselObjectType::LD && h->frame <= 1) info->samples = 0;
    return h->sample_buffer;
}
