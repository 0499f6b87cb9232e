#include "decoder/bitreader.h"

#include <gtest/gtest.h>

#include <vector>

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
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44};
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
