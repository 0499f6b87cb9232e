#include <gtest/gtest.h>
#include <ossel/decoder.h>

#include <vector>

namespace {

struct LayoutCase {
    uint8_t channel_configuration;
    uint8_t channels;
    uint32_t mask;
    std::vector<uint8_t> order;
};

// Speaker positions by mask bit, lowest first, and what each configuration's
// element order puts there.
const LayoutCase LAYOUT_CASES[] = {
    {1, 1, 0x4, {0}},                        // C
    {2, 2, 0x3, {0, 1}},                     // L R
    {3, 3, 0x7, {1, 2, 0}},                  // FL FR FC from C, L, R
    {4, 4, 0x107, {1, 2, 0, 3}},             // + back centre
    {5, 5, 0x37, {1, 2, 0, 3, 4}},           // + back pair
    {6, 6, 0x3F, {1, 2, 0, 5, 3, 4}},        // LFE is the last element
    {7, 8, 0xFF, {3, 4, 0, 7, 5, 6, 1, 2}},  // outer pair front, inner pair of-centre
};

TEST(SpeakerOrder, StandardConfigurations)
{
    for (const LayoutCase& c : LAYOUT_CASES) {
        std::vector<uint8_t> order(c.channels, 0xEE);
        const uint32_t mask =
            ossel_speaker_order(c.channel_configuration, c.channels, order.data());
        EXPECT_EQ(mask, c.mask) << "configuration " << int(c.channel_configuration);
        EXPECT_EQ(order, c.order) << "configuration " << int(c.channel_configuration);
        // One output position per channel: as many mask bits as channels.
        EXPECT_EQ(__builtin_popcount(mask), c.channels);
    }
}

TEST(SpeakerOrder, OtherLayoutsKeepElementOrder)
{
    struct Case {
        uint8_t channel_configuration;
        uint8_t channels;
    };
    // Configuration 0 (a PCE), reserved values, and counts that do not match.
    const Case cases[] = {{0, 2}, {0, 7}, {8, 3}, {15, 4}, {6, 5}, {7, 6}, {2, 1}, {1, 2}, {3, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> order(c.channels, 0xEE);
        EXPECT_EQ(ossel_speaker_order(c.channel_configuration, c.channels, order.data()), 0u)
            << int(c.channel_configuration) << "/" << int(c.channels);
        for (uint8_t i = 0; i < c.channels; ++i) EXPECT_EQ(order[i], i);
    }
    EXPECT_EQ(ossel_speaker_order(6, 6, nullptr), 0u);
}

}  // namespace
