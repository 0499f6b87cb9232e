// Most-significant-bit-first bit writer for building test bitstreams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BitWriter {
    std::vector<uint8_t> data;
    uint32_t bit_count = 0;

    // Appends the low n bits (0..32) of value, most significant first.
    void put_bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (bit_count % 8 == 0) data.push_back(0);
            if ((value >> i) & 1u) data.back() = uint8_t(data.back() | (0x80u >> (bit_count % 8)));
            ++bit_count;
        }
    }

    // Pads with zero bits to the next byte boundary.
    void align()
    {
        while (bit_count % 8 != 0) put_bits(0, 1);
    }

    // The bytes written so far (a partial last byte padded with zeros).
    const std::vector<uint8_t>& bytes() const { return data; }
};

// A program_config_element (from element_instance_tag on) with front_cpe channel pairs,
// then front_sce single channels in front, lfe LFE channels, cc coupling elements and a
// comment; byte alignment counts from the writer's start.
inline void write_pce(BitWriter& w, int object_type, int sf_index, int front_cpe, int front_sce,
                      int lfe, int cc, const std::string& comment)
{
    w.put_bits(0, 4);  // element_instance_tag
    w.put_bits(uint32_t(object_type), 2);
    w.put_bits(uint32_t(sf_index), 4);
    w.put_bits(uint32_t(front_cpe + front_sce), 4);
    w.put_bits(0, 4);  // side
    w.put_bits(0, 4);  // back
    w.put_bits(uint32_t(lfe), 2);
    w.put_bits(0, 3);  // assoc data
    w.put_bits(uint32_t(cc), 4);
    w.put_bits(0, 1);  // mono mixdown
    w.put_bits(0, 1);  // stereo mixdown
    w.put_bits(0, 1);  // matrix mixdown
    for (int i = 0; i < front_cpe; ++i) w.put_bits(0x10u | uint32_t(i), 5);
    for (int i = 0; i < front_sce; ++i) w.put_bits(uint32_t(i), 5);
    for (int i = 0; i < lfe; ++i) w.put_bits(0, 4);
    for (int i = 0; i < cc; ++i) w.put_bits(0, 5);
    w.align();
    w.put_bits(uint32_t(comment.size()), 8);
    for (char c : comment) w.put_bits(uint8_t(c), 8);
}
