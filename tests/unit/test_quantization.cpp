// Inverse quantisation tables and values, scale factor gains, and the reordering of
// grouped eight-short spectra into window order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "decoder/dsp/quantization.h"
#include "tests/unit/dsp_streams.h"

namespace {

using dsp_streams::long_stream;
using dsp_streams::SHORT_OFFSETS_44100;
using dsp_streams::short_stream;

struct Tables {
    std::vector<float> iq = std::vector<float>(IQ_TABLE_SIZE);
    std::vector<float> pow2 = std::vector<float>(POW2_SF_TABLE_SIZE);
    Tables() { build_quantisation_tables(iq.data(), pow2.data()); }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// |got - exact| within half a float step of exact.
void expect_correctly_rounded(float got, long double exact, const char* what, int i)
{
    const long double tolerance = std::fabs(exact) * 0x1p-24L;
    EXPECT_LE(std::fabs(static_cast<long double>(got) - exact), tolerance) << what << " " << i;
}

TEST(QuantisationTables, EveryEntryIsTheRoundedPower)
{
    const Tables& t = tables();
    for (int i = 0; i < IQ_TABLE_SIZE; ++i) {
        expect_correctly_rounded(t.iq[i], std::pow(static_cast<long double>(i), 4.0L / 3.0L), "iq",
                                 i);
    }
    for (int i = 0; i < POW2_SF_TABLE_SIZE; ++i) {
        expect_correctly_rounded(t.pow2[i], std::exp2((i - 100) / 4.0L), "pow2", i);
    }
    // Exact values: cubes and whole powers of two.
    EXPECT_EQ(t.iq[0], 0.0f);
    EXPECT_EQ(t.iq[8], 16.0f);
    EXPECT_EQ(t.iq[27], 81.0f);
    EXPECT_EQ(t.iq[1000], 10000.0f);
    EXPECT_EQ(t.pow2[100], 1.0f);
    EXPECT_EQ(t.pow2[104], 2.0f);
    EXPECT_EQ(t.pow2[0], 0x1p-25f);
}

TEST(InverseQuantize, SignedPowerWithClamp)
{
    const Tables& t = tables();
    struct Case {
        int16_t q;
        float want;
    };
    const Case cases[] = {
        {0, 0.0f},
        {1, 1.0f},
        {-1, -1.0f},
        {8, 16.0f},
        {-27, -81.0f},
        {1025, t.iq[1025]},
        // Above 1025 the value is still exact, not a coarser step.
        {1026, float(std::pow(1026.0L, 4.0L / 3.0L))},
        {1031, float(std::pow(1031.0L, 4.0L / 3.0L))},
        {-1026, -float(std::pow(1026.0L, 4.0L / 3.0L))},
        {8191, t.iq[8191]},
        // Corrupt escapes beyond the syntax's limit are held to 8191.
        {8192, t.iq[8191]},
        {32767, t.iq[8191]},
        {-32768, -t.iq[8191]},
    };
    // Fill a whole frame with the cases repeated so every position is exercised.
    std::vector<int16_t> quant(1024);
    for (size_t k = 0; k < quant.size(); ++k) quant[k] = cases[k % std::size(cases)].q;
    std::vector<float> spec(1024, 123.0f);
    inverse_quantize(spec.data(), quant.data(), t.iq.data(), 1024);
    for (size_t k = 0; k < quant.size(); ++k) {
        ASSERT_EQ(spec[k], cases[k % std::size(cases)].want) << "q " << quant[k];
    }
    EXPECT_FALSE(std::signbit(spec[0])) << "zero stays +0";
}

float gain(int v)
{
    return float(std::exp2((v - 100) / 4.0L));
}

TEST(ApplyScaleFactors, LongWindowBands)
{
    const Tables& t = tables();
    auto ics = long_stream(dsp_streams::uniform_long_offsets(), 8);
    // Band: (codebook, scale factor). 199 is the table's last entry, 200 and 255 are
    // computed; the codebooks without spectrum keep their lines untouched.
    const struct {
        uint8_t cb;
        int16_t sf;
    } bands[8] = {{1, 100},        {5, 199},         {11, 200},          {11, 255},
                  {ZERO_HCB, 150}, {NOISE_HCB, -20}, {INTENSITY_HCB, 7}, {INTENSITY_HCB2, -9}};
    for (int sfb = 0; sfb < 8; ++sfb) {
        ics->sfb_cb[0][sfb] = bands[sfb].cb;
        ics->scale_factors[0][sfb] = bands[sfb].sf;
    }
    std::vector<float> spec(1024);
    for (int k = 0; k < 1024; ++k) spec[k] = float(k % 7) - 3.0f;
    const std::vector<float> before = spec;
    apply_scale_factors(ics.get(), spec.data(), t.pow2.data(), 1024);
    for (int k = 0; k < 1024; ++k) {
        const int sfb = k / 64;
        const bool scaled = sfb < 4;
        const float want = scaled ? before[k] * gain(bands[sfb].sf) : before[k];
        ASSERT_EQ(spec[k], want) << "line " << k;
    }
}

TEST(ApplyScaleFactors, GroupedShortWindowsUseTheirGroupsFactors)
{
    const Tables& t = tables();
    const std::vector<int> groups = {3, 1, 4};
    auto ics = short_stream(SHORT_OFFSETS_44100, groups, 12);
    for (int g = 0; g < 3; ++g) {
        for (int sfb = 0; sfb < 14; ++sfb) {
            ics->sfb_cb[g][sfb] = 1;
            ics->scale_factors[g][sfb] = int16_t(90 + 3 * g + sfb);
        }
    }
    std::vector<float> spec(1024, 1.0f);
    apply_scale_factors(ics.get(), spec.data(), t.pow2.data(), 1024);
    // Grouped order: group g's block starts at (windows before g) * 128; band sfb of the
    // group covers [sect_sfb_offset[g][sfb], sect_sfb_offset[g][sfb + 1]) of it.
    int group_start = 0;
    for (int g = 0; g < 3; ++g) {
        for (int sfb = 0; sfb < 14; ++sfb) {
            for (int k = ics->sect_sfb_offset[g][sfb]; k < ics->sect_sfb_offset[g][sfb + 1]; ++k) {
                const float want = sfb < 12 ? gain(90 + 3 * g + sfb) : 1.0f;
                ASSERT_EQ(spec[group_start + k], want) << "group " << g << " band " << sfb;
            }
        }
        group_start += 128 * groups[g];
    }
}

TEST(DeinterleaveShortWindows, GroupsOfThreeOneFour)
{
    const std::vector<int> groups = {3, 1, 4};
    auto ics = short_stream(SHORT_OFFSETS_44100, groups, 10);
    // Grouped order: per group, per band, the band's lines of each window in turn. Tag
    // every value with where it belongs: window * 128 + line.
    std::vector<float> spec;
    int first_window = 0;
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(int(spec.size()), first_window * 128) << "group " << g << " block start";
        for (int sfb = 0; sfb < 14; ++sfb) {
            for (int w = 0; w < groups[g]; ++w) {
                for (int j = SHORT_OFFSETS_44100[sfb]; j < SHORT_OFFSETS_44100[sfb + 1]; ++j) {
                    spec.push_back(float((first_window + w) * 128 + j));
                }
            }
        }
        first_window += groups[g];
    }
    ASSERT_EQ(spec.size(), 1024u);
    deinterleave_short_windows(ics.get(), spec.data(), 1024);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(spec[i], float(i)) << i;
}

TEST(SpectralToolBounds, CorruptStreamInfoStaysInsideTheFrame)
{
    // Window groups adding up to more than eight windows, offsets beyond the window and
    // band counts at the array limits must neither read nor write past the frame.
    const Tables& t = tables();
    auto ics = short_stream(SHORT_OFFSETS_44100, {8, 8, 8, 8, 8, 8, 8, 8}, MAX_SFB);
    ics->num_swb = MAX_SWB_OFFSETS - 1;
    for (int i = 0; i < MAX_SWB_OFFSETS; ++i) ics->swb_offset[i] = uint16_t(40 * i);
    for (int g = 0; g < MAX_WINDOW_GROUPS; ++g) {
        for (int i = 0; i < MAX_SECTIONS; ++i) {
            ics->sect_sfb_offset[g][i] = uint16_t(300 * i);
            ics->sfb_cb[g][i] = 1;
        }
        for (int i = 0; i < MAX_SFB; ++i) ics->scale_factors[g][i] = 120;
    }
    const int guard = 256;
    std::vector<float> buffer(1024 + 2 * guard, -5.0f);
    float* spec = buffer.data() + guard;
    apply_scale_factors(ics.get(), spec, t.pow2.data(), 1024);
    deinterleave_short_windows(ics.get(), spec, 1024);
    ics->num_windows = 1;
    ics->window_sequence = ONLY_LONG_SEQUENCE;
    apply_scale_factors(ics.get(), spec, t.pow2.data(), 1024);
    for (int i = 0; i < guard; ++i) {
        ASSERT_EQ(buffer[i], -5.0f);
        ASSERT_EQ(buffer[guard + 1024 + i], -5.0f);
    }
}

TEST(DequantiseAndScale, SameAsTheTwoStepsForEveryLayout)
{
    // Long and grouped short windows with coded and uncoded bands, and corrupt layouts
    // (overlapping bands, groups beyond eight windows), over quantised values that also
    // lie outside the coded bands (pulses can put them there): the one-pass form must give
    // exactly what inverse_quantize then apply_scale_factors give, inside the frame.
    const Tables& t = tables();
    std::vector<int16_t> quant(1024);
    uint32_t seed = 7;
    for (int16_t& q : quant) {
        seed = seed * 1664525u + 1013904223u;
        const int r = int(seed >> 24);
        q = int16_t(r < 96 ? 0 : r < 200 ? (r % 9) - 4 : (r % 2 ? 1 : -1) * int(seed % 9000));
    }
    struct Case {
        const char* name;
        std::unique_ptr<IcStream> ics;
    };
    std::vector<Case> cases;
    cases.push_back({"long", long_stream(dsp_streams::uniform_long_offsets(), 14)});
    cases.push_back({"short", short_stream(SHORT_OFFSETS_44100, {3, 1, 4}, 12)});
    cases.push_back({"overlapping", long_stream(dsp_streams::uniform_long_offsets(), 10)});
    cases.back().ics->sect_sfb_offset[0][5] = 100;  // band 4 ends past band 5's start
    cases.push_back({"too many windows", short_stream(SHORT_OFFSETS_44100, {8, 8}, 12)});
    for (Case& c : cases) {
        IcStream* ics = c.ics.get();
        for (int g = 0; g < MAX_WINDOW_GROUPS; ++g) {
            for (int sfb = 0; sfb < MAX_SFB; ++sfb) {
                const uint8_t books[6] = {1, 11, ZERO_HCB, 5, NOISE_HCB, INTENSITY_HCB};
                ics->sfb_cb[g][sfb] = books[(g + sfb) % 6];
                ics->scale_factors[g][sfb] = int16_t(60 + 7 * g + 11 * sfb);
            }
        }
        std::vector<float> want(1024), got(1024, 99.0f);
        inverse_quantize(want.data(), quant.data(), t.iq.data(), 1024);
        apply_scale_factors(ics, want.data(), t.pow2.data(), 1024);
        dequantise_and_scale(ics, got.data(), quant.data(), t.iq.data(), t.pow2.data(), 1024);
        for (int k = 0; k < 1024; ++k) ASSERT_EQ(got[k], want[k]) << c.name << " line " << k;
    }
}

TEST(DequantiseShortWindows, SameAsDequantiseThenDeinterleave)
{
    // The one pass into window order against the two steps, bit for bit (NaN patterns
    // included): groupings, both frame lengths, coded and uncoded bands, quantised values
    // outside the coded bands, scale factors whose gain is infinite, and stream info the
    // reader never makes (which takes the two steps).
    const Tables& t = tables();
    const std::vector<uint16_t> offsets_960 = {0,  4,  8,  12, 16, 20,  28, 36,
                                               44, 56, 68, 80, 96, 112, 120};
    const std::vector<uint16_t> odd_widths = {0,  4,  8,  12, 16, 20,  28, 36,
                                              44, 56, 67, 81, 97, 111, 128};
    struct Case {
        const char* name;
        std::vector<uint16_t> offsets;
        std::vector<int> groups;
        int max_sfb;
        int16_t scale_factor_step;  // per band; large steps reach infinite gains
        uint16_t frame_length;
        void (*corrupt)(IcStream*);
    };
    const Case cases[] = {
        {"eight groups", SHORT_OFFSETS_44100, {1, 1, 1, 1, 1, 1, 1, 1}, 14, 3, 1024, nullptr},
        {"one group", SHORT_OFFSETS_44100, {8}, 12, 3, 1024, nullptr},
        {"3 1 4", SHORT_OFFSETS_44100, {3, 1, 4}, 9, 3, 1024, nullptr},
        {"no coded band", SHORT_OFFSETS_44100, {2, 6}, 0, 3, 1024, nullptr},
        {"960 lines", offsets_960, {2, 2, 4}, 14, 3, 960, nullptr},
        {"infinite gain", SHORT_OFFSETS_44100, {4, 4}, 14, 60, 1024, nullptr},
        // Steps of four lines then straddle a group's windows.
        {"infinite gain, odd band widths", odd_widths, {3, 1, 4}, 14, 60, 1024, nullptr},
        {"too many windows", SHORT_OFFSETS_44100, {8, 8}, 12, 3, 1024, nullptr},
        {"bands past the window",
         SHORT_OFFSETS_44100,
         {3, 1, 4},
         12,
         3,
         1024,
         [](IcStream* ics) { ics->swb_offset[14] = 160; }},
        {"offsets not from the grouping",
         SHORT_OFFSETS_44100,
         {3, 1, 4},
         12,
         3,
         1024,
         [](IcStream* ics) { ics->sect_sfb_offset[2][3] = 40; }},
        {"long window count",
         SHORT_OFFSETS_44100,
         {3, 1, 4},
         12,
         3,
         1024,
         [](IcStream* ics) { ics->num_windows = 1; }},
    };
    for (const Case& c : cases) {
        auto ics = short_stream(c.offsets, c.groups, c.max_sfb);
        if (c.corrupt != nullptr) c.corrupt(ics.get());
        for (int g = 0; g < MAX_WINDOW_GROUPS; ++g) {
            for (int sfb = 0; sfb < MAX_SFB; ++sfb) {
                const uint8_t books[6] = {1, 11, ZERO_HCB, 5, NOISE_HCB, INTENSITY_HCB};
                ics->sfb_cb[g][sfb] = books[(g + 2 * sfb) % 6];
                ics->scale_factors[g][sfb] = int16_t(90 + g + c.scale_factor_step * sfb);
            }
        }
        std::vector<int16_t> quant(c.frame_length);
        uint32_t seed = 11;
        for (int16_t& q : quant) {
            seed = seed * 1664525u + 1013904223u;
            const int r = int(seed >> 24);
            q = int16_t(r < 128 ? 0 : r < 220 ? (r % 9) - 4 : (r % 2 ? 1 : -1) * int(seed % 40000));
        }
        std::vector<float> want(c.frame_length), got(c.frame_length, 99.0f);
        dequantise_and_scale(ics.get(), want.data(), quant.data(), t.iq.data(), t.pow2.data(),
                             c.frame_length);
        deinterleave_short_windows(ics.get(), want.data(), c.frame_length);
        dequantise_short_windows(ics.get(), got.data(), quant.data(), t.iq.data(), t.pow2.data(),
                                 c.frame_length);
        for (int k = 0; k < c.frame_length; ++k) {
            uint32_t a, b;
            std::memcpy(&a, &want[k], sizeof a);
            std::memcpy(&b, &got[k], sizeof b);
            ASSERT_EQ(a, b) << c.name << " line " << k;
        }
    }
}

}  // namespace
