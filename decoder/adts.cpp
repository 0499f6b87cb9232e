// ADTS headers at the byte level (see <ossel/adts.h>): the one reading of the syncword,
// the header fields and the frame length, for the decoder and every caller.
#include <ossel/adts.h>

#include <cstring>

#include "decoder/entry_point.h"

namespace {

// Bytes the longest header takes: 58 bits and the 16-bit CRC.
constexpr size_t ADTS_MAX_HEADER_BYTES = 10;
// Frames followed when deciding the ADTS layout; a handful is enough to tell.
constexpr int LAYOUT_CHAIN_FRAMES = 8;

// Most-significant-bit-first fields of a header copied into a zero-padded buffer.
struct HeaderBits {
    uint8_t bytes[ADTS_MAX_HEADER_BYTES + 4] = {};
    uint32_t bit = 0;

    // n from 1 to 25: the field and the bits before it in its first byte fit one word.
    uint32_t get(uint32_t n)
    {
        const uint8_t* p = bytes + (bit >> 3);
        const uint32_t word =
            uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        const uint32_t v = (word << (bit & 7)) >> (32 - n);
        bit += n;
        return v;
    }
};

// The ID bit (0 MPEG-4, 1 MPEG-2) and the layer of the header at data (2 bytes).
uint8_t adts_id(const uint8_t* data)
{
    return (data[1] >> 3) & 1;
}

uint8_t adts_id_and_layer(const uint8_t* data)
{
    return (data[1] >> 1) & 7;
}

// How many frames in a row the chain of frame lengths under layout, starting at data, lands
// on the next syncword (or on the end of the data). 0 when the first frame already misses.
// *span gets the bytes the landings cover.
int adts_layout_chain(const uint8_t* data, size_t length, OsselAdtsLayout layout, size_t* span)
{
    size_t pos = 0;
    int landings = 0;
    *span = 0;
    while (landings < LAYOUT_CHAIN_FRAMES) {
        const uint32_t frame = ossel_adts_frame_length(data + pos, length - pos, layout);
        if (frame < OSSEL_ADTS_HEADER_BYTES) break;
        const size_t next = pos + frame;
        if (next > length) break;  // the frame runs past the data: nothing more to tell
        if (length - next < 2) {   // ends with the data (or a stray byte)
            *span = next;
            return landings + 1;
        }
        if (!ossel_adts_sync_at(data + next, length - next)) break;
        // Later frames keep the first frame's version and layer.
        if (adts_id_and_layer(data + next) != adts_id_and_layer(data)) break;
        ++landings;
        *span = next;
        if (length - next < OSSEL_ADTS_HEADER_BYTES) break;  // a header cut off by the end
        pos = next;
    }
    return landings;
}

}  // namespace

OSSEL_ENTRY_POINT bool ossel_adts_sync_at(const uint8_t* data, size_t length)
{
    return data != nullptr && length >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

OSSEL_ENTRY_POINT bool ossel_adts_emphasis_field(const uint8_t* data, OsselAdtsLayout layout)
{
    return adts_id(data) == 0 && layout == OsselAdtsLayout::EMPHASIS;
}

OSSEL_ENTRY_POINT bool ossel_adts_read_header(const uint8_t* data, size_t length,
                                              bool emphasis_field, OsselAdtsHeader* header)
{
    if (!ossel_adts_sync_at(data, length)) return false;
    HeaderBits b;
    // A copy of a fixed size is a few moves; one of a variable size is a library call.
    if (length >= ADTS_MAX_HEADER_BYTES) {
        std::memcpy(b.bytes, data, ADTS_MAX_HEADER_BYTES);
    } else {
        std::memcpy(b.bytes, data, length);
    }
    b.bit = 12;  // the syncword
    OsselAdtsHeader h{};
    h.ID = uint8_t(b.get(1));
    h.layer = uint8_t(b.get(2));
    h.protection_absent = uint8_t(b.get(1));
    h.profile = uint8_t(b.get(2));
    h.sampling_frequency_index = uint8_t(b.get(4));
    h.private_bit = uint8_t(b.get(1));
    h.channel_configuration = uint8_t(b.get(3));
    h.original_copy = uint8_t(b.get(1));
    h.home = uint8_t(b.get(1));
    if (emphasis_field) h.emphasis = uint8_t(b.get(2));
    h.copyright_identification_bit = uint8_t(b.get(1));
    h.copyright_identification_start = uint8_t(b.get(1));
    h.aac_frame_length = uint16_t(b.get(13));
    h.adts_buffer_fullness = uint16_t(b.get(11));
    h.number_of_raw_data_blocks_in_frame = uint8_t(b.get(2));
    if (h.protection_absent == 0) h.crc_check = uint16_t(b.get(16));
    h.header_bits = uint8_t(b.bit);
    *header = h;
    return true;
}

OSSEL_ENTRY_POINT uint32_t ossel_adts_frame_length(const uint8_t* data, size_t length,
                                                   OsselAdtsLayout layout)
{
    if (length < OSSEL_ADTS_HEADER_BYTES) return 0;
    OsselAdtsHeader h;
    if (!ossel_adts_read_header(data, length, ossel_adts_emphasis_field(data, layout), &h))
        return 0;
    return h.aac_frame_length;
}

OSSEL_ENTRY_POINT uint32_t ossel_adts_next_frame_offset(const uint8_t* data, size_t length,
                                                        uint32_t bytes_consumed,
                                                        OsselAdtsLayout layout)
{
    if (bytes_consumed == 0) return 0;
    const uint32_t frame = ossel_adts_frame_length(data, length, layout);
    if (frame <= bytes_consumed || frame > length) return bytes_consumed;
    if (frame == length || ossel_adts_sync_at(data + frame, length - frame)) return frame;
    return bytes_consumed;
}

OSSEL_ENTRY_POINT OsselAdtsLayout ossel_adts_detect_layout(const uint8_t* data, size_t length)
{
    if (!ossel_adts_sync_at(data, length)) return OsselAdtsLayout::EMPHASIS;
    if (adts_id(data) != 0) return OsselAdtsLayout::EMPHASIS;  // MPEG-2: both layouts agree
    // The layout whose chain holds for more frames wins. When both hold as long, the one
    // that covers fewer bytes wins: the true chain steps on every frame, while a misread
    // length can land on a later frame's syncword only by skipping frames (constant-size
    // frames do that: 256 bytes read two bits late are 1024). A full tie keeps the older
    // layout.
    size_t with_span = 0;
    size_t without_span = 0;
    const int with = adts_layout_chain(data, length, OsselAdtsLayout::EMPHASIS, &with_span);
    const int without =
        adts_layout_chain(data, length, OsselAdtsLayout::NO_EMPHASIS, &without_span);
    if (without != with) {
        return without > with ? OsselAdtsLayout::NO_EMPHASIS : OsselAdtsLayout::EMPHASIS;
    }
    return without > 0 && without_span < with_span ? OsselAdtsLayout::NO_EMPHASIS
                                                   : OsselAdtsLayout::EMPHASIS;
}
