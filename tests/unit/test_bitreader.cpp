#include <gtest/gtest.h>

#include <vector>

#include "decoder/bitreader.h"

TEST(BitReader, ReadsMostSignificantBitFirst)
{
    const uint8_t bytes[] = {0xFF, 0xF1, 0x50, 0x80, 0, 0, 0, 0};
    BitReader r;
    bitreader_init(&r, bytes, sizeof bytes);
    EXPECT_EQ(bitreader_get_bits(&r, 12), 0xFFFu);
    EXPECT_EQ(bitreader_get_bits(&r, 1), 0u);
    EXPECT_EQ(bitreader_get_bits(&r, 2), 0u);
    EXPECT_EQ(bitreader_get_bits(&r, 1), 1u);
}

TEST(BitReader, ThirtyTwoBitReadsAcrossWords)
{
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                             0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44};
    BitReader r;
    bitreader_init(&r, bytes, sizeof bytes);
    EXPECT_EQ(bitreader_show_bits(&r, 32), 0x12345678u);
    bitreader_flush_bits(&r, 5);
    // Last 27 bits of the first word followed by the first 5 of the second.
    EXPECT_EQ(bitreader_get_bits(&r, 32), (0x12345678u << 5) | (0x9Au >> 3));
    EXPECT_EQ(bitreader_bits_consumed(&r), 37u);
    EXPECT_EQ(bitreader_get_bits(&r, 27), 0x9ABCDEF0u & 0x07FFFFFFu);
    EXPECT_EQ(bitreader_get_bits(&r, 32), 0x11223344u);
}

TEST(BitReader, ZeroBitsAndAlignment)
{
    const uint8_t bytes[] = {0xA5, 0x5A, 0xFF};
    BitReader r;
    bitreader_init(&r, bytes, sizeof bytes);
    EXPECT_EQ(bitreader_bits_consumed(&r), 0u);
    EXPECT_EQ(bitreader_get_bits(&r, 0), 0u);
    EXPECT_EQ(bitreader_bits_consumed(&r), 0u);
    bitreader_get_bits(&r, 3);
    EXPECT_EQ(bitreader_byte_align(&r), 5);
    EXPECT_EQ(bitreader_bits_consumed(&r), 8u);
    EXPECT_EQ(bitreader_byte_align(&r), 0);
    EXPECT_EQ(bitreader_get_bits(&r, 8), 0x5Au);
}

TEST(BitReader, BytesPastTheEndReadAsZeroAndAreReported)
{
    // The reader may sit on a buffer of any length without reading past it.
    std::vector<uint8_t> heap_bytes = {0xFF, 0xEE, 0xDD};
    BitReader r;
    bitreader_init(&r, heap_bytes.data(), heap_bytes.size());
    EXPECT_EQ(bitreader_get_bits(&r, 24), 0xFFEEDDu);
    EXPECT_FALSE(bitreader_overrun(&r));
    EXPECT_EQ(bitreader_get_bits(&r, 32), 0u);
    EXPECT_EQ(bitreader_get_bits(&r, 32), 0u);
    EXPECT_TRUE(bitreader_overrun(&r));

    BitReader empty;
    bitreader_init(&empty, heap_bytes.data(), 0);
    EXPECT_EQ(bitreader_show_bits(&empty, 16), 0u);
    EXPECT_FALSE(bitreader_overrun(&empty));
    bitreader_flush_bits(&empty, 1);
    EXPECT_TRUE(bitreader_overrun(&empty));
}

TEST(BitReader, EveryWidthAtEveryOffsetOfShortBuffers)
{
    // Buffers of exactly 0 to 12 heap bytes (so that a sanitizer sees any read past
    // them), every offset up to 40 bits past their end and every width: the value of a
    // bit-by-bit reading with zeros past the end, and the position moves by the width.
    for (size_t length = 0; length <= 12; ++length) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i) data[i] = uint8_t(0x9D * (i + 1) ^ 0x5A);
        const auto bit_at = [&](size_t b) {
            return b / 8 < length ? uint32_t(data[b / 8] >> (7 - b % 8)) & 1u : 0u;
        };
        const uint8_t* buffer = length > 0 ? data.data() : nullptr;
        for (size_t offset = 0; offset <= 8 * length + 40; ++offset) {
            for (uint32_t n = 1; n <= 32; ++n) {
                uint32_t want = 0;
                for (uint32_t i = 0; i < n; ++i) want = (want << 1) | bit_at(offset + i);
                BitReader r;
                bitreader_init(&r, buffer, length);
                bitreader_seek(&r, offset);
                ASSERT_EQ(bitreader_get_bits(&r, n), want)
                    << "length " << length << " offset " << offset << " n " << n;
                ASSERT_EQ(bitreader_bits_consumed(&r), offset + n);
                ASSERT_EQ(bitreader_overrun(&r), offset + n > 8 * length);
            }
        }
    }
}

TEST(BitReader, WordPeeksHoldTheirValidBitsAtEveryOffset)
{
    // Both peeks (the 32-bit one is the readers' word on 32-bit targets) over buffers of
    // exactly 0 to 12 heap bytes: the bits each promises are the stream's, zeros past the
    // end, and the bits below them are zero.
    for (size_t length = 0; length <= 12; ++length) {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < length; ++i) data.push_back(uint8_t(0x3B * (i + 1) ^ 0xA6));
        const auto bits_from = [&](size_t b, uint32_t n) {
            uint64_t v = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const size_t at = b + i;
                v = (v << 1) | (at / 8 < length ? (data[at / 8] >> (7 - at % 8)) & 1u : 0u);
            }
            return v;
        };
        const uint8_t* buffer = length > 0 ? data.data() : nullptr;
        for (size_t offset = 0; offset <= 8 * length + 40; ++offset) {
            const uint32_t stale = uint32_t(offset & 7);
            const uint32_t w32 = bitreader_peek32(buffer, length, offset);
            ASSERT_EQ(w32 >> stale, bits_from(offset, 32 - stale)) << length << " " << offset;
            const uint64_t w64 = bitreader_peek64(buffer, length, offset);
            ASSERT_EQ(w64 >> stale, bits_from(offset, 64 - stale)) << length << " " << offset;
            ASSERT_EQ(uint64_t(bitreader_peek_word(buffer, length, offset)),
                      BIT_WORD_BITS == 64 ? w64 : w32);
        }
    }
}
