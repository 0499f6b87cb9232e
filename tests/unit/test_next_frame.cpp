// Where the next ADTS frame starts (adts_next_frame_offset): the rule the plug-in's two
// input modes and ossel-decode share.
#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <cstdint>
#include <vector>

#include "bit_writer.h"

namespace {

// An MPEG-4 ADTS frame (no emphasis, no CRC) of `bytes` bytes whose header says
// frame_length; the payload is a pattern that never forms a syncword.
std::vector<uint8_t> adts_frame(uint32_t frame_length, size_t bytes)
{
    BitWriter w;
    w.put_bits(0xFFF, 12);
    w.put_bits(0, 1);  // ID: MPEG-4
    w.put_bits(0, 2);
    w.put_bits(1, 1);  // protection_absent
    w.put_bits(1, 2);  // LC
    w.put_bits(4, 4);  // 44100 Hz
    w.put_bits(0, 1);
    w.put_bits(2, 3);  // stereo
    w.put_bits(0, 4);
    w.put_bits(frame_length, 13);
    w.put_bits(0x7FF, 11);
    w.put_bits(0, 2);
    std::vector<uint8_t> f = w.bytes();
    for (size_t i = f.size(); i < bytes; ++i) f.push_back(uint8_t(i % 200));
    return f;
}

}  // namespace

TEST(NextFrame, HeaderLengthOnlyWhenItLandsOnASyncwordOrTheEnd)
{
    constexpr OsselAdtsLayout layout = OsselAdtsLayout::NO_EMPHASIS;
    struct Case {
        const char* what;
        uint32_t header_length;  // aac_frame_length in the header
        size_t frame_bytes;      // the frame's real size; a second frame follows it
        bool second_frame;
        uint32_t consumed;  // what the decoder took
        uint32_t next;
    };
    const Case cases[] = {
        {"padding after the raw data, next frame follows", 400, 400, true, 380, 400},
        {"padding after the raw data, end of the data", 400, 400, false, 380, 400},
        {"exact", 400, 400, true, 400, 400},
        {"corrupt length, longer than the frame", 5000, 400, true, 400, 400},
        {"corrupt length, the longest the field holds", 8191, 400, true, 400, 400},
        {"corrupt length beyond the data", 900, 400, false, 400, 400},
        {"corrupt length, shorter than the frame", 9, 400, true, 400, 400},
        {"length lands inside the next frame", 410, 400, true, 395, 395},
        {"failed frame", 400, 400, true, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = adts_frame(c.header_length, c.frame_bytes);
        if (c.second_frame) {
            const std::vector<uint8_t> next = adts_frame(300, 6000);
            data.insert(data.end(), next.begin(), next.end());
        }
        EXPECT_EQ(ossel_adts_next_frame_offset(data.data(), data.size(), c.consumed, layout),
                  c.next)
            << c.what;
    }
}

TEST(NextFrame, TheAnswerDoesNotDependOnHowMuchFollowsBeyondTheNextHeader)
{
    // The same bytes seen whole or through a window that ends two bytes after the header's
    // frame length give the same answer: what a windowed reader relies on.
    std::vector<uint8_t> data = adts_frame(5000, 400);
    const std::vector<uint8_t> next = adts_frame(300, 9000);
    data.insert(data.end(), next.begin(), next.end());
    for (size_t window : {size_t(5002), size_t(6000), data.size()}) {
        EXPECT_EQ(
            ossel_adts_next_frame_offset(data.data(), window, 400, OsselAdtsLayout::NO_EMPHASIS),
            400u)
            << window;
    }
    EXPECT_EQ(ossel_adts_next_frame_offset(nullptr, 0, 0, OsselAdtsLayout::NO_EMPHASIS), 0u);
}

// The header's fields are the bits at their places, read one bit at a time from the data
// (zero at or past the readable length), in both layouts, with and without the CRC, for
// every readable length from the syncword's two bytes to past the longest header.
TEST(AdtsHeader, FieldsAreTheBitsAtTheirPlaces)
{
    uint32_t state = 12345;
    const auto next_byte = [&state] {
        state = state * 1664525u + 1013904223u;
        return uint8_t(state >> 24);
    };
    for (int trial = 0; trial < 400; ++trial) {
        uint8_t data[12];
        for (uint8_t& b : data) b = next_byte();
        data[0] = 0xFF;
        data[1] |= 0xF0;
        for (size_t length = 2; length <= sizeof data; ++length) {
            for (bool emphasis : {false, true}) {
                size_t at = 12;
                const auto bits = [&](int n) {
                    uint32_t v = 0;
                    for (int i = 0; i < n; ++i, ++at) {
                        const uint32_t bit =
                            at / 8 < length ? (data[at / 8] >> (7 - at % 8)) & 1 : 0;
                        v = v << 1 | bit;
                    }
                    return v;
                };
                OsselAdtsHeader h{};
                ASSERT_TRUE(ossel_adts_read_header(data, length, emphasis, &h));
                SCOPED_TRACE(testing::Message() << "trial " << trial << " length " << length
                                                << " emphasis " << emphasis);
                EXPECT_EQ(h.ID, bits(1));
                EXPECT_EQ(h.layer, bits(2));
                EXPECT_EQ(h.protection_absent, bits(1));
                EXPECT_EQ(h.profile, bits(2));
                EXPECT_EQ(h.sampling_frequency_index, bits(4));
                EXPECT_EQ(h.private_bit, bits(1));
                EXPECT_EQ(h.channel_configuration, bits(3));
                EXPECT_EQ(h.original_copy, bits(1));
                EXPECT_EQ(h.home, bits(1));
                EXPECT_EQ(h.emphasis, emphasis ? bits(2) : 0u);
                EXPECT_EQ(h.copyright_identification_bit, bits(1));
                EXPECT_EQ(h.copyright_identification_start, bits(1));
                EXPECT_EQ(h.aac_frame_length, bits(13));
                EXPECT_EQ(h.adts_buffer_fullness, bits(11));
                EXPECT_EQ(h.number_of_raw_data_blocks_in_frame, bits(2));
                EXPECT_EQ(h.crc_check, h.protection_absent == 0 ? bits(16) : 0u);
                EXPECT_EQ(h.header_bits, at);
            }
        }
    }
    // No syncword: no header, and the record is left as it was.
    const uint8_t none[10] = {0xFF, 0xE1};
    OsselAdtsHeader kept{};
    kept.aac_frame_length = 77;
    EXPECT_FALSE(ossel_adts_read_header(none, sizeof none, false, &kept));
    EXPECT_EQ(kept.aac_frame_length, 77);
}
