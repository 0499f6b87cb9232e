// ADTS frames for tests, native and under Wine: the header's bits from chosen fields,
// then payload bytes that never form a syncword.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace adts_writer {

// The header fields a test chooses. The others are written as zero (private_bit,
// original_copy, home, emphasis, the copyright bits), adts_buffer_fullness as 0x7FF
// (variable rate), with one raw data block.
struct Header {
    int id;         // 1: MPEG-2, 0: MPEG-4
    bool emphasis;  // MPEG-4 only: write the two-bit emphasis field
    int layer;
    int profile;
    int sf_index;
    int channel_configuration;
    bool protection_absent;  // false: crc_check follows the header
    uint16_t crc_check;
};

// Most-significant-bit-first writer appending to out.
struct BitWriter {
    std::vector<uint8_t>* out;
    uint32_t acc = 0;
    int bits = 0;
    void put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++bits == 8) {
                out->push_back(uint8_t(acc));
                acc = 0;
                bits = 0;
            }
        }
    }
    // Pads with zero bits to a byte boundary.
    void flush()
    {
        if (bits > 0) put(0, 8 - bits);
    }
};

// Appends one ADTS frame of frame_length bytes, header included. Payload bytes count
// 0x00 ... 0x7F from the frame's first byte: never a 0xFF that could look like a syncword.
inline void append_frame(std::vector<uint8_t>* out, const Header& h, uint32_t frame_length)
{
    const size_t start = out->size();
    BitWriter b{out};
    b.put(0xFFF, 12);
    b.put(uint32_t(h.id), 1);
    b.put(uint32_t(h.layer), 2);
    b.put(h.protection_absent ? 1 : 0, 1);
    b.put(uint32_t(h.profile), 2);
    b.put(uint32_t(h.sf_index), 4);
    b.put(0, 1);  // private_bit
    b.put(uint32_t(h.channel_configuration), 3);
    b.put(0, 2);  // original_copy, home
    if (h.id == 0 && h.emphasis) b.put(0, 2);
    b.put(0, 2);  // copyright_identification_bit, _start
    b.put(frame_length, 13);
    b.put(0x7FF, 11);  // adts_buffer_fullness
    b.put(0, 2);       // number_of_raw_data_blocks_in_frame
    if (!h.protection_absent) b.put(h.crc_check, 16);
    b.flush();
    for (size_t i = out->size() - start; i < frame_length; ++i) out->push_back(uint8_t(i & 0x7F));
}

}  // namespace adts_writer
