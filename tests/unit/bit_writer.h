// Most-significant-bit-first bit writer for building test bitstreams.
#pragma once

#include <cstdint>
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
