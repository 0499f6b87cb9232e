// ADTS, ADIF and program config element readers over the bit reader (the ADTS fields
// through <ossel/adts.h>), and ossel_decoder_init, which recognises the stream's shape from its
// first bytes.
#include "decoder/headers.h"

#include <ossel/decoder.h>

#include <cstdlib>
#include <cstring>

#include "decoder/entry_point.h"
#include "decoder/handle.h"

namespace {

// Byte positions the syncword search tries before giving up.
constexpr int SYNC_SEARCH_POSITIONS = int(OSSEL_ADTS_SYNC_SEARCH_BYTES);

}  // namespace

// Finds the next ADTS header at or after the reader's byte position and copies its fields into
// header. On success the reader stands just past the header. DATA_EXHAUSTED leaves the reader
// where it was, while NO_SYNCWORD moves it to where the search stopped.
OsselError adts_frame(AdtsHeader* header, BitReader* r, OsselAdtsLayout layout)
{
    // Frames start on a byte: the search steps a byte at a time from there.
    size_t pos = r->bit / 8;
    int tries = 0;
    for (; tries < SYNC_SEARCH_POSITIONS; ++tries, ++pos) {
        // Must come before the sync test: length - pos is unsigned and would wrap to a huge size
        // once pos passed the end.
        if (pos >= r->length) break;
        if (ossel_adts_sync_at(r->start + pos, r->length - pos)) break;
        // A syncword whose end lies past the data: the last frame's header is cut short.
        if (pos + 1 == r->length && r->start[pos] == 0xFF) return OsselError::DATA_EXHAUSTED;
    }
    // The loop ends on a match, at the end of the data or after the last allowed position, so the
    // match has to be confirmed here before the header is read.
    if (tries == SYNC_SEARCH_POSITIONS || pos >= r->length ||
        !ossel_adts_sync_at(r->start + pos, r->length - pos)) {
        // The bytes already searched are given up, so a later call goes on from here instead of
        // scanning them again.
        r->bit = 8 * pos;
        return OsselError::NO_SYNCWORD;
    }
    const uint8_t* data = r->start + pos;
    OsselAdtsHeader h{};
    // The layout decides whether an emphasis field is read, and so which bits the fields after it
    // come from.
    ossel_adts_read_header(data, r->length - pos, ossel_adts_emphasis_field(data, layout), &h);
    header->syncword = 0xFFF;
    header->ID = h.ID;
    header->layer = h.layer;
    header->protection_absent = h.protection_absent;
    header->profile = h.profile;
    header->sampling_frequency_index = h.sampling_frequency_index;
    header->private_bit = h.private_bit;
    header->channel_configuration = h.channel_configuration;
    header->original_copy = h.original_copy;
    header->home = h.home;
    header->emphasis = h.emphasis;
    header->copyright_identification_bit = h.copyright_identification_bit;
    header->copyright_identification_start = h.copyright_identification_start;
    header->aac_frame_length = h.aac_frame_length;
    header->adts_buffer_fullness = h.adts_buffer_fullness;
    header->number_of_raw_data_blocks_in_frame = h.number_of_raw_data_blocks_in_frame;
    header->crc_check = h.crc_check;
    // header_bits counts from the syncword, so the skipped bytes are added: a sync at byte 3 with
    // a 56-bit header gives 24 + 56 = bit 80.
    r->bit = 8 * pos + h.header_bits;
    return OsselError::NONE;
}

// Reads the fields strictly in stream order: the element counts come first and set the lengths of
// the lists further down. The result is NONE even when the data runs out, so the caller has to ask
// bitreader_overrun, as ossel_decoder_init does.
OsselError program_config_element(ProgramConfig* pce, BitReader* r)
{
    // The count is summed up below, and adif_header reads several elements into one record, so
    // without this reset their channels would add up.
    pce->channels = 0;
    pce->element_instance_tag = uint8_t(bitreader_get_bits(r, 4));
    pce->object_type = uint8_t(bitreader_get_bits(r, 2));
    pce->sampling_frequency_index = uint8_t(bitreader_get_bits(r, 4));
    pce->num_front_channel_elements = uint8_t(bitreader_get_bits(r, 4));
    pce->num_side_channel_elements = uint8_t(bitreader_get_bits(r, 4));
    pce->num_back_channel_elements = uint8_t(bitreader_get_bits(r, 4));
    pce->num_lfe_channel_elements = uint8_t(bitreader_get_bits(r, 2));
    pce->num_assoc_data_elements = uint8_t(bitreader_get_bits(r, 3));
    pce->num_valid_cc_elements = uint8_t(bitreader_get_bits(r, 4));
    pce->mono_mixdown_present = bitreader_get_bit(r);
    // The element number is in the stream only when its flag is set; otherwise the field keeps its
    // earlier value.
    if (pce->mono_mixdown_present == 1) {
        pce->mono_mixdown_element_number = uint8_t(bitreader_get_bits(r, 4));
    }
    pce->stereo_mixdown_present = bitreader_get_bit(r);
    if (pce->stereo_mixdown_present == 1) {
        pce->stereo_mixdown_element_number = uint8_t(bitreader_get_bits(r, 4));
    }
    pce->matrix_mixdown_idx_present = bitreader_get_bit(r);
    if (pce->matrix_mixdown_idx_present == 1) {
        pce->matrix_mixdown_idx = uint8_t(bitreader_get_bits(r, 2));
        pce->pseudo_surround_enable = bitreader_get_bit(r);
    }
    // Channel elements: a CPE carries two channels, an SCE one.
    const auto read_channel_elements = [&](uint8_t count, uint8_t* is_cpe, uint8_t* tag) {
        for (uint8_t i = 0; i < count; ++i) {
            is_cpe[i] = bitreader_get_bit(r);
            tag[i] = uint8_t(bitreader_get_bits(r, 4));
            // One SCE and one CPE in front, one CPE at the back and one LFE give 1 + 2 + 2 + 1 =
            // 6. The largest total, 3 * 15 * 2 + 3 + 15 * 2 = 123, fits the uint8_t.
            pce->channels = uint8_t(pce->channels + ((is_cpe[i] & 1) ? 2 : 1));
        }
    };
    read_channel_elements(pce->num_front_channel_elements, pce->front_element_is_cpe,
                          pce->front_element_tag_select);
    read_channel_elements(pce->num_side_channel_elements, pce->side_element_is_cpe,
                          pce->side_element_tag_select);
    read_channel_elements(pce->num_back_channel_elements, pce->back_element_is_cpe,
                          pce->back_element_tag_select);
    for (uint8_t i = 0; i < pce->num_lfe_channel_elements; ++i) {
        pce->channels = uint8_t(pce->channels + 1);
        pce->lfe_element_tag_select[i] = uint8_t(bitreader_get_bits(r, 4));
    }
    for (uint8_t i = 0; i < pce->num_assoc_data_elements; ++i) {
        pce->assoc_data_element_tag_select[i] = uint8_t(bitreader_get_bits(r, 4));
    }
    for (uint8_t i = 0; i < pce->num_valid_cc_elements; ++i) {
        // Each coupling element counts as two channels, whereas the associated data elements above
        // add none.
        pce->channels = uint8_t(pce->channels + 2);
        pce->cc_element_is_ind_sw[i] = bitreader_get_bit(r);
        pce->valid_cc_element_tag_select[i] = uint8_t(bitreader_get_bits(r, 4));
    }
    bitreader_byte_align(r);
    pce->comment_field_bytes = uint8_t(bitreader_get_bits(r, 8));
    for (uint8_t i = 0; i < pce->comment_field_bytes; ++i) {
        pce->comment_field_data[i] = uint8_t(bitreader_get_bits(r, 8));
    }
    // With the longest comment of 255 bytes the terminator lands at index 255, so the array needs
    // 256 entries.
    pce->comment_field_data[pce->comment_field_bytes] = 0;
    return OsselError::NONE;
}

// Reads the whole ADIF header and leaves the reader behind its last program config element. It
// reports no failure itself; the caller checks for an overrun.
void adif_header(AdifHeader* header, BitReader* r)
{
    for (int i = 0; i < 4; ++i) bitreader_flush_bits(r, 8);  // adif_id, already matched
    header->copyright_id_present = bitreader_get_bit(r);
    if (header->copyright_id_present) {
        for (int i = 0; i < 9; ++i) header->copyright_id[i] = uint8_t(bitreader_get_bits(r, 8));
        header->copyright_id[9] = 0;
    }
    header->original_copy = bitreader_get_bit(r);
    header->home = bitreader_get_bit(r);
    header->bitstream_type = bitreader_get_bit(r);
    header->bitrate = bitreader_get_bits(r, 23);
    header->num_program_config_elements = uint8_t(bitreader_get_bits(r, 4));
    // The field holds the number of elements minus one, hence <=: 0 reads one element and 15 reads
    // sixteen.
    for (int i = 0; i <= header->num_program_config_elements; ++i) {
        header->adif_buffer_fullness = header->bitstream_type == 0 ? bitreader_get_bits(r, 20) : 0;
        // Each element overwrites the one before it, so the rate, object type and channel count
        // that remain are those of the last.
        program_config_element(&header->pce, r);
    }
}

// Takes the stream parameters from an ADIF header, an ADTS header or, with neither, the handle's
// configuration, then sets up the filter bank. Returns the bytes to skip before the first frame,
// which is 0 unless there is an ADIF header, or -1 on failure.
OSSEL_ENTRY_POINT int32_t ossel_decoder_init(OsselDecoderHandle* h, const uint8_t* buffer,
                                             size_t length, uint32_t* sample_rate,
                                             uint8_t* channels)
{
    // The per-channel state is sized for the first stream's frame length: a second stream
    // needs a handle of its own.
    if (h->init_called) return -1;
    // Set before anything can fail, so a failed call uses up the handle too.
    h->init_called = 1;
    if (buffer == nullptr) length = 0;
    const uint8_t rate_index = ossel_sample_rate_to_index(h->config.default_sample_rate);
    h->sf_index = rate_index;
    h->object_type = h->config.default_object_type;
    uint32_t rate = ossel_sample_rates[rate_index];
    uint8_t channel_count = h->config.channel_configuration;
    int32_t skip = 0;
    bool header_ok = true;

    if (length >= 4 && std::memcmp(buffer, "ADIF", 4) == 0) {
        h->adif_header_present = 1;
        BitReader r;
        bitreader_init(&r, buffer, length);
        AdifHeader* header = static_cast<AdifHeader*>(std::calloc(1, sizeof(AdifHeader)));
        if (header == nullptr) return -1;
        adif_header(header, &r);
        h->sf_index = header->pce.sampling_frequency_index;
        h->object_type = OsselObjectType(header->pce.object_type);
        channel_count = header->pce.channels;
        // Rounds up to whole bytes: 229 bits give (229 + 7) / 8 = 29.
        skip = int32_t((bitreader_bits_consumed(&r) + 7) / 8);
        // A program config element can announce more channels than a handle serves (up
        // to 123): no frame of such a stream could be decoded.
        header_ok = !bitreader_overrun(&r) && header->pce.channels <= OSSEL_MAX_CHANNELS;
        std::free(header);
    } else if (ossel_adts_sync_at(buffer, length)) {
        h->adts_header_present = 1;
        h->adts_layout = ossel_adts_detect_layout(buffer, length);
        BitReader r;
        bitreader_init(&r, buffer, length);
        AdtsHeader header{};
        // The sync at byte 0 has already matched, so the search stops there. skip stays 0, which
        // leaves this header to be read again with its frame.
        adts_frame(&header, &r, h->adts_layout);
        h->sf_index = header.sampling_frequency_index;
        h->object_type = OsselObjectType(header.profile);
        channel_count = header.channel_configuration <= 6 ? header.channel_configuration : 2;
        // The stream parameters sit in the first 28 bits; each frame's own header is checked
        // when it is decoded.
    }
    // Saved before the SBR types are replaced by LC below, so that stream info can still report
    // them.
    h->signalled_object_type = h->object_type;
    // Object types 5 and 29: an LC core with SBR from the start, at twice the rate.
    if (h->object_type == OsselObjectType::HE_AAC || h->object_type == OsselObjectType::HE_AAC_V2) {
        h->object_type = OsselObjectType::LC;
        h->sbr_signalled = 1;
        h->sbr_active = 1;
    }
    // Indices 12..15 are reserved: no rate to decode at.
    rate = h->sf_index < 12 ? ossel_sample_rates[h->sf_index] : 0;
    // Keeps the core's own channel count; the changes below affect only what the caller is told.
    h->channel_configuration = channel_count;
    if (h->sbr_active) {
        rate *= 2;
        // Parametric stereo can give a mono core a second channel, so two are announced from the
        // start.
        if (channel_count == 1) channel_count = 2;
    }
    // Written before the checks below, so a call that returns -1 may still have stored values
    // here, such as rate 0 for a reserved index.
    if (sample_rate != nullptr) *sample_rate = rate;
    if (channels != nullptr) *channels = channel_count;

    filter_bank_free(&h->fb);
    if (!filter_bank_init(&h->fb, 1024)) return -1;
    h->frame_length = h->object_type == OsselObjectType::LD ? 512 : 1024;

    // Only a stream that passes all three checks gets initialised set.
    if (!header_ok || h->sf_index >= 12 || !ossel_object_type_supported(h->object_type)) return -1;
    h->initialised = 1;
    return skip;
}
